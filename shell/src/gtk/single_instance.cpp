#include "single_instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

namespace norvo {

using json = nlohmann::json;

namespace {

bool same_user(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

bool make_address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A file descriptor that closes when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

int64_t now_ms() { return g_get_monotonic_time() / 1000; }

// Waits until fd is ready for events or the deadline passes.
bool wait_for(int fd, short events, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, const void* data, size_t size, int64_t deadline) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n, size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// One hand-over being read: its bytes so far, its read watch and its deadline.
struct SingleInstance::Reader {
  SingleInstance* owner;
  int fd;
  std::string bytes;
  unsigned watch = 0;
  unsigned deadline = 0;
};

SingleInstance::SingleInstance(std::string identifier, Limits limits)
    : identifier_(std::move(identifier)), limits_(limits) {}

SingleInstance::~SingleInstance() {
  while (!readers_.empty()) finish(readers_.begin()->first, false);
  if (source_ != 0) g_source_remove(source_);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    // The socket goes only when it is still the one this instance made.
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && st.st_ino == socket_inode_) unlink(path_.c_str());
  }
}

bool SingleInstance::prepare_path() {
  if (!path_.empty()) return true;
  const char* runtime = g_get_user_runtime_dir();
  std::string folder = std::string(runtime) + "/" + identifier_;
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // The folder must be ours and closed to everyone else, or the socket in it proves nothing.
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0) {
    return false;
  }
  path_ = folder + "/instance";
  return true;
}

SingleInstance::Start SingleInstance::start(const std::vector<std::string>& arguments) {
  if (!prepare_path()) return Start::Alone;
  // The lock is held only while this start finds out who the instance is.
  Fd lock(open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return Start::Alone;
  while (flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Start::Alone;
  }
  switch (hand_over(arguments)) {
    case Reach::Handed:
      return Start::HandedOver;
    case Reach::Busy:
      return Start::Alone;
    case Reach::Nobody:
      break;
  }
  return bind_socket() ? Start::Instance : Start::Alone;
}

SingleInstance::Reach SingleInstance::hand_over(const std::vector<std::string>& arguments) {
  sockaddr_un addr;
  if (!make_address(path_, &addr)) return Reach::Busy;
  Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) return Reach::Busy;
  if (connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Refused: a socket file that nobody listens on, left by an instance that ended.
    if (errno == ECONNREFUSED || errno == ENOENT) return Reach::Nobody;
    return Reach::Busy;  // the instance's queue is full, or something else: not ours to take
  }
  if (!same_user(sock.fd)) return Reach::Busy;
  const int64_t deadline = now_ms() + limits_.hand_over_ms;
  g_autofree char* cwd = g_get_current_dir();
  const std::string message = json{{"cwd", cwd}, {"args", arguments}}.dump(-1, ' ', false, json::error_handler_t::replace);
  const uint32_t size = htonl(static_cast<uint32_t>(message.size()));
  if (!send_all(sock.fd, &size, 4, deadline) || !send_all(sock.fd, message.data(), message.size(), deadline)) {
    return Reach::Busy;
  }
  for (;;) {
    char ack = 0;
    const ssize_t n = recv(sock.fd, &ack, 1, 0);
    if (n == 1) return ack == 1 ? Reach::Handed : Reach::Busy;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_for(sock.fd, POLLIN, deadline)) continue;
    return Reach::Busy;  // slow, or it dropped the hand-over: it still owns its socket
  }
}

bool SingleInstance::bind_socket() {
  sockaddr_un addr;
  if (!make_address(path_, &addr)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // Under the lock, and only after a connection to it was refused: the file is an ended
  // instance's, and no start can be binding it meanwhile.
  unlink(path_.c_str());
  const mode_t mask = umask(0177);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  umask(mask);
  struct stat st {};
  if (!bound || ::listen(fd, 16) != 0 || lstat(path_.c_str(), &st) != 0) {
    close(fd);
    return false;
  }
  listen_fd_ = fd;
  socket_inode_ = st.st_ino;
  return true;
}

void SingleInstance::serve(Callback callback) {
  if (listen_fd_ < 0 || source_ != 0) return;
  callback_ = std::move(callback);
  source_ = g_unix_fd_add(listen_fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_connection), this);
}

int SingleInstance::on_connection(int fd, unsigned, void* data) {
  auto* self = static_cast<SingleInstance*>(data);
  const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (conn < 0) return G_SOURCE_CONTINUE;
  if (!same_user(conn) || self->readers_.size() >= self->limits_.max_connections) {
    close(conn);
    return G_SOURCE_CONTINUE;
  }
  auto reader = std::make_unique<Reader>();
  reader->owner = self;
  reader->fd = conn;
  reader->watch = g_unix_fd_add(conn, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_readable), reader.get());
  reader->deadline = g_timeout_add(static_cast<guint>(self->limits_.message_ms), &SingleInstance::on_deadline, reader.get());
  self->readers_.emplace(conn, std::move(reader));
  return G_SOURCE_CONTINUE;
}

int SingleInstance::on_deadline(void* data) {
  auto* reader = static_cast<Reader*>(data);
  reader->deadline = 0;  // this source ends with this call
  reader->owner->finish(reader->fd, false);
  return G_SOURCE_REMOVE;
}

int SingleInstance::on_readable(int fd, unsigned, void* data) {
  auto* reader = static_cast<Reader*>(data);
  SingleInstance* self = reader->owner;
  char chunk[4096];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;  // the rest comes later
    if (n <= 0) {
      reader->watch = 0;
      self->finish(fd, false);
      return G_SOURCE_REMOVE;
    }
    reader->bytes.append(chunk, static_cast<size_t>(n));
    if (reader->bytes.size() < 4) continue;
    uint32_t size = 0;
    std::memcpy(&size, reader->bytes.data(), 4);
    size = ntohl(size);
    if (size > self->limits_.max_message || reader->bytes.size() > 4 + static_cast<size_t>(size)) {
      reader->watch = 0;
      self->finish(fd, false);
      return G_SOURCE_REMOVE;
    }
    if (reader->bytes.size() < 4 + static_cast<size_t>(size)) continue;
    const json m = json::parse(reader->bytes.substr(4), nullptr, false);
    std::vector<std::string> arguments;
    std::string cwd;
    bool valid = m.is_object() && m.contains("args") && m["args"].is_array() && m.contains("cwd") &&
                       m["cwd"].is_string();
    for (size_t i = 0; valid && i < m["args"].size(); ++i) {
      valid = m["args"][i].is_string();
      if (valid) arguments.push_back(m["args"][i].get<std::string>());
    }
    if (valid) cwd = m["cwd"].get<std::string>();
    reader->watch = 0;
    self->finish(fd, valid);
    if (valid && self->callback_) self->callback_(arguments, cwd);
    return G_SOURCE_REMOVE;
  }
}

void SingleInstance::finish(int fd, bool answered) {
  const auto found = readers_.find(fd);
  if (found == readers_.end()) return;
  Reader& r = *found->second;
  if (r.watch != 0) g_source_remove(r.watch);
  if (r.deadline != 0) g_source_remove(r.deadline);
  if (answered) {
    const char ack = 1;
    // One byte into a fresh socket's empty buffer: it never waits.
    (void)send(fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  close(fd);
  readers_.erase(found);
}

}  // namespace norvo
