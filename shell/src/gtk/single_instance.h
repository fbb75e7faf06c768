// Single instance over a socket in a folder only this user can enter. A second start hands its
// working folder and arguments to the running instance and ends; the running one checks that the
// caller is the same user before it reads a byte, and reads every hand-over on the main loop
// without ever waiting on it.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvo {

class SingleInstance {
 public:
  using Callback = std::function<void(const std::vector<std::string>& arguments, const std::string& working_folder)>;

  struct Limits {
    int hand_over_ms = 5000;         // a second start waits this long for the running one's answer
    int message_ms = 2000;           // the running one drops a hand-over not whole by then
    size_t max_message = 1 << 20;    // bytes of one hand-over
    size_t max_connections = 8;      // hand-overs read at once; more are closed unread
  };

  enum class Start {
    HandedOver,  // the running instance took the arguments: this process ends
    Instance,    // this process is the running instance now
    Alone,       // an instance runs but did not answer in time, or no socket can be made: this
                 // process runs on by itself and leaves the socket to its owner
  };

  explicit SingleInstance(std::string identifier) : SingleInstance(std::move(identifier), Limits{}) {}
  SingleInstance(std::string identifier, Limits limits);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Under a lock on the socket's path, so that two starts at once make one instance: hands the
  // arguments to the instance that answers on the socket, or, when nothing answers there (no
  // socket, or one that refuses connections, left by an instance that ended), becomes the
  // instance.
  Start start(const std::vector<std::string>& arguments);
  // The running instance reads later starts' hand-overs on the main loop from now on.
  void serve(Callback callback);

  const std::string& socket_path() const { return path_; }

 private:
  struct Reader;
  enum class Reach { Handed, Nobody, Busy };

  bool prepare_path();
  Reach hand_over(const std::vector<std::string>& arguments);
  bool bind_socket();
  static int on_connection(int fd, unsigned condition, void* self);
  static int on_readable(int fd, unsigned condition, void* reader);
  static int on_deadline(void* reader);
  void finish(int fd, bool answered);

  std::string identifier_;
  Limits limits_;
  std::string path_;
  int listen_fd_ = -1;
  unsigned long socket_inode_ = 0;
  unsigned source_ = 0;
  Callback callback_;
  std::map<int, std::unique_ptr<Reader>> readers_;
};

}  // namespace norvo
