#include "single_instance.h"

#include <glib-unix.h>
#include <glib.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>

namespace norvo {

using json = nlohmann::json;

namespace {

constexpr size_t kMaxMessage = 1 << 20;

bool same_user(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

bool write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n, size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n, size -= static_cast<size_t>(n);
  }
  return true;
}

void set_timeouts(int fd, int seconds) {
  struct timeval tv {};
  tv.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool make_address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

SingleInstance::~SingleInstance() {
  if (source_ != 0) g_source_remove(source_);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(path_.c_str());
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

bool SingleInstance::hand_over(const std::vector<std::string>& arguments) {
  if (!prepare_path()) return false;
  sockaddr_un addr;
  if (!make_address(path_, &addr)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool handed = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && same_user(fd)) {
    set_timeouts(fd, 5);
    char* cwd = g_get_current_dir();
    const std::string message =
        json{{"cwd", cwd}, {"args", arguments}}.dump(-1, ' ', false, json::error_handler_t::replace);
    g_free(cwd);
    const uint32_t size = htonl(static_cast<uint32_t>(message.size()));
    char ack = 0;
    handed = write_all(fd, &size, 4) && write_all(fd, message.data(), message.size()) &&
             read_all(fd, &ack, 1) && ack == 1;
  }
  close(fd);
  return handed;
}

bool SingleInstance::listen(Callback callback) {
  if (!prepare_path()) return false;
  sockaddr_un addr;
  if (!make_address(path_, &addr)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // Nobody answered on the socket, so a file left there is from an instance that ended.
  unlink(path_.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    close(fd);
    return false;
  }
  chmod(path_.c_str(), 0600);
  listen_fd_ = fd;
  callback_ = std::move(callback);
  source_ = g_unix_fd_add(fd, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_connection), this);
  return true;
}

int SingleInstance::on_connection(int fd, unsigned, void* data) {
  auto* self = static_cast<SingleInstance*>(data);
  const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return G_SOURCE_CONTINUE;
  if (!same_user(conn)) {
    close(conn);
    return G_SOURCE_CONTINUE;
  }
  set_timeouts(conn, 2);
  uint32_t size = 0;
  std::string message;
  if (read_all(conn, &size, 4) && (size = ntohl(size)) <= kMaxMessage) {
    message.resize(size);
    if (!read_all(conn, message.data(), size)) message.clear();
  }
  std::vector<std::string> arguments;
  std::string cwd;
  try {
    const json m = json::parse(message);
    arguments = m.at("args").get<std::vector<std::string>>();
    cwd = m.at("cwd").get<std::string>();
  } catch (const json::exception&) {
    close(conn);
    return G_SOURCE_CONTINUE;
  }
  const char ack = 1;
  write_all(conn, &ack, 1);
  close(conn);
  if (self->callback_) self->callback_(arguments, cwd);
  return G_SOURCE_CONTINUE;
}

}  // namespace norvo
