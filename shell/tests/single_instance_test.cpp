// Single instance: a second start hands its arguments to the running one; a folder that is not
// this user's alone is never used.
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "single_instance.h"

namespace norvo {
namespace {

namespace fs = std::filesystem;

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

// Runs the main context until done() or about five seconds passed.
template <typename F>
void iterate_until(F done) {
  // 500 rounds of 10 ms make the five seconds. The inner loop drains what is ready without
  // blocking, so done() is still checked when no event arrives.
  for (int i = 0; i < 500 && !done(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(SingleInstance, ASecondStartHandsOverAndTheFirstHearsIt) {
  RuntimeDir dir;
  SingleInstance running("com.norvo.osremotecontrol");
  EXPECT_FALSE(running.hand_over({"prog"}));  // nobody runs yet
  std::vector<std::string> got;
  ASSERT_TRUE(running.listen([&](const std::vector<std::string>& args, const std::string&) { got = args; }));
  struct stat st {};
  ASSERT_EQ(stat(running.socket_path().c_str(), &st), 0);
  // 077 masks the group and other bits: mode 0600 gives 0, while 0660 would give 060 and fail.
  EXPECT_EQ(st.st_mode & 077, 0u) << "the socket is this user's alone";
  // Runs on a second thread so that this one stays free to iterate the main context while
  // hand_over works.
  auto second = std::async(std::launch::async, [] {
    SingleInstance later("com.norvo.osremotecontrol");
    return later.hand_over({"prog", "norvo-remote://h/#c0de", std::string("not utf-8 \xff")});
  });
  iterate_until([&] { return !got.empty(); });
  EXPECT_TRUE(second.get());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], "norvo-remote://h/#c0de");
}

TEST(SingleInstance, AFolderOthersCanEnterIsNotUsed) {
  RuntimeDir dir;
  const fs::path folder = dir.path / "com.norvo.osremotecontrol";
  fs::create_directory(folder);
  // Set explicitly because the mode from create_directory passes through the umask; under umask
  // 077 the folder would come out as 0700 and the test would prove nothing.
  chmod(folder.c_str(), 0755);
  SingleInstance running("com.norvo.osremotecontrol");
  EXPECT_FALSE(running.listen([](const std::vector<std::string>&, const std::string&) {}));
  EXPECT_FALSE(running.hand_over({"prog"}));
}

TEST(SingleInstance, AStaleSocketFromAnEndedInstanceIsReplaced) {
  RuntimeDir dir;
  {
    // The inner scope ends this instance while the runtime folder stays, so the next one starts on
    // whatever it left there.
    SingleInstance ended("com.norvo.osremotecontrol");
    ASSERT_TRUE(ended.listen([](const std::vector<std::string>&, const std::string&) {}));
  }
  SingleInstance next("com.norvo.osremotecontrol");
  EXPECT_FALSE(next.hand_over({"prog"}));
  EXPECT_TRUE(next.listen([](const std::vector<std::string>&, const std::string&) {}));
}

}  // namespace
}  // namespace norvo
