// Single instance: a second start hands its arguments to the running one; starts at the same
// moment make one instance; a slow instance keeps its socket; a hand-over that trickles or idles
// never holds the main loop and is dropped at its deadline; a folder that is not this user's
// alone is never used.
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "single_instance.h"

namespace norvo {
namespace {

namespace fs = std::filesystem;
using Start = SingleInstance::Start;
using Clock = std::chrono::steady_clock;
constexpr char kId[] = "com.norvo.osremotecontrol";

// Gives a test its own empty runtime folder, so it can't meet a running instance of the real user.
// Declare it before any SingleInstance: locals are destroyed in reverse order, so the folder is
// then removed only after the instance has gone.
struct RuntimeDir {
  fs::path path;
  RuntimeDir() {
    char pattern[] = "/tmp/norvo-instance-XXXXXX";
    path = mkdtemp(pattern);
    setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
  }
  ~RuntimeDir() { fs::remove_all(path); }
};

// Runs the main context until done() or about `ms` milliseconds passed.
template <typename F>
void iterate_until(F done, int ms = 5000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done() && Clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ino_t inode(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A raw client of the running instance's socket.
int connect_to(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(SingleInstance, ASecondStartHandsOverAndTheFirstHearsIt) {
  RuntimeDir dir;
  SingleInstance running(kId);
  ASSERT_EQ(running.start({"prog"}), Start::Instance);  // nobody runs yet
  std::vector<std::string> got;
  running.serve([&](const std::vector<std::string>& args, const std::string&) { got = args; });
  struct stat st {};
  ASSERT_EQ(stat(running.socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the socket is this user's alone";
  auto second = std::async(std::launch::async, [] {
    SingleInstance later(kId);
    return later.start({"prog", "norvo-remote://h/#c0de", std::string("not utf-8 \xff")});
  });
  iterate_until([&] { return !got.empty(); });
  EXPECT_EQ(second.get(), Start::HandedOver);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], "norvo-remote://h/#c0de");
}

TEST(SingleInstance, AFolderOthersCanEnterIsNotUsed) {
  RuntimeDir dir;
  const fs::path folder = dir.path / kId;
  fs::create_directory(folder);
  chmod(folder.c_str(), 0755);
  SingleInstance running(kId);
  EXPECT_EQ(running.start({"prog"}), Start::Alone);
}

TEST(SingleInstance, AStaleSocketFromAnEndedInstanceIsReplaced) {
  RuntimeDir dir;
  std::string path;
  {
    SingleInstance ended(kId);
    ASSERT_EQ(ended.start({"prog"}), Start::Instance);
    path = ended.socket_path();
  }
  // An instance that was killed leaves its socket file behind: nothing answers on it.
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  SingleInstance next(kId);
  EXPECT_EQ(next.start({"prog"}), Start::Instance);
}

// Each child is one start of the program: the instance serves for a while and tells how many
// hand-overs it heard; every other start tells how it ended.
TEST(SingleInstance, StartsAtTheSameMomentMakeOneInstance) {
  RuntimeDir dir;
  constexpr int kStarts = 8;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kStarts; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[1]);
      char go = 0;
      if (read(ready[0], &go, 1) < 0) _exit(90);  // all start at once, when the pipe closes
      SingleInstance me(kId);
      const Start how = me.start({"prog", "start " + std::to_string(i)});
      if (how == Start::HandedOver) _exit(0);
      if (how == Start::Alone) _exit(91);
      int heard = 0;
      me.serve([&](const std::vector<std::string>&, const std::string&) { ++heard; });
      iterate_until([&] { return heard == kStarts - 1; }, 15000);
      _exit(100 + heard);
    }
    children.push_back(pid);
  }
  close(ready[0]);
  close(ready[1]);
  int instances = 0, handed = 0, heard = -1;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    if (code == 0) ++handed;
    if (code >= 100) ++instances, heard = code - 100;
  }
  EXPECT_EQ(instances, 1);
  EXPECT_EQ(handed, kStarts - 1);
  EXPECT_EQ(heard, kStarts - 1);
}

TEST(SingleInstance, ASlowInstanceKeepsItsSocket) {
  RuntimeDir dir;
  SingleInstance running(kId);
  ASSERT_EQ(running.start({"prog"}), Start::Instance);
  std::vector<std::string> got;
  running.serve([&](const std::vector<std::string>& args, const std::string&) { got = args; });
  const ino_t before = inode(running.socket_path());
  // The instance's loop does not run while this start waits: it is merely slow.
  SingleInstance::Limits quick;
  quick.hand_over_ms = 300;
  SingleInstance impatient(kId, quick);
  EXPECT_EQ(impatient.start({"prog", "first"}), Start::Alone);
  EXPECT_EQ(inode(running.socket_path()), before) << "the socket is still the running instance's";
  // Its loop runs again: it hears the next start on the same socket.
  got.clear();
  auto later = std::async(std::launch::async, [] {
    SingleInstance s(kId);
    return s.start({"prog", "second"});
  });
  iterate_until([&] { return !got.empty() && got[1] == "second"; });
  EXPECT_EQ(later.get(), Start::HandedOver);
}

// A client that sends one byte at a time, slowly, or nothing at all.
TEST(SingleInstance, ATrickleOrAnIdleConnectionNeitherHoldsTheLoopNorStays) {
  RuntimeDir dir;
  SingleInstance::Limits limits;
  limits.message_ms = 600;
  SingleInstance running(kId, limits);
  ASSERT_EQ(running.start({"prog"}), Start::Instance);
  int heard = 0;
  running.serve([&](const std::vector<std::string>&, const std::string&) { ++heard; });

  std::atomic<int> closed_after_ms[2] = {-1, -1};
  const auto begin = Clock::now();
  auto since = [&] { return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count()); };
  std::thread trickle([&] {
    const int fd = connect_to(running.socket_path());
    const std::string message = std::string("\0\0\0\x40", 4) + std::string(64, ' ');
    for (char c : message) {
      if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    char b;
    while (recv(fd, &b, 1, 0) > 0) {
    }
    closed_after_ms[0] = since();
    close(fd);
  });
  std::thread idle([&] {
    const int fd = connect_to(running.socket_path());
    char b;
    while (recv(fd, &b, 1, 0) > 0) {
    }
    closed_after_ms[1] = since();
    close(fd);
  });
  // The loop keeps running: its ticks come every few milliseconds, never seconds apart.
  int longest_gap = 0;
  auto last = Clock::now();
  iterate_until([&] {
    const auto now = Clock::now();
    longest_gap = std::max(longest_gap, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count()));
    last = now;
    return closed_after_ms[0] >= 0 && closed_after_ms[1] >= 0;
  }, 10000);
  trickle.join();
  idle.join();
  EXPECT_LT(longest_gap, 300) << "the main loop was held";
  for (const auto& c : closed_after_ms) {
    EXPECT_GE(c.load(), 500) << "dropped before its deadline";
    EXPECT_LT(c.load(), 3000) << "kept past its deadline";
  }
  EXPECT_EQ(heard, 0);
}

TEST(SingleInstance, AnOversizedHandOverIsDroppedUnread) {
  RuntimeDir dir;
  SingleInstance running(kId);
  ASSERT_EQ(running.start({"prog"}), Start::Instance);
  int heard = 0;
  running.serve([&](const std::vector<std::string>&, const std::string&) { ++heard; });
  std::atomic<bool> closed = false;
  std::thread big([&] {
    const int fd = connect_to(running.socket_path());
    const char size[4] = {0x7f, 0, 0, 0};  // about 2 GiB announced
    send(fd, size, 4, MSG_NOSIGNAL);
    char b;
    while (recv(fd, &b, 1, 0) > 0) {
    }
    closed = true;
    close(fd);
  });
  iterate_until([&] { return closed.load(); });
  big.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(heard, 0);
}

}  // namespace
}  // namespace norvo
