// Single instance over a socket in a folder only this user can enter. A second start hands its
// working folder and arguments to the running instance and ends; the running one checks that the
// caller is the same user before it reads a byte.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace norvo {

class SingleInstance {
 public:
  using Callback = std::function<void(const std::vector<std::string>& arguments, const std::string& working_folder)>;

  explicit SingleInstance(std::string identifier) : identifier_(std::move(identifier)) {}
  ~SingleInstance();

  // Hands the arguments to a running instance: true when it took them (this process then ends).
  bool hand_over(const std::vector<std::string>& arguments);
  // Becomes the running instance: later starts reach callback on the main loop. False when the
  // socket cannot be made; the program then runs on as an instance of its own.
  bool listen(Callback callback);

  const std::string& socket_path() const { return path_; }

 private:
  bool prepare_path();
  static int on_connection(int fd, unsigned condition, void* self);

  std::string identifier_;
  std::string path_;
  int listen_fd_ = -1;
  unsigned source_ = 0;
  Callback callback_;
};

}  // namespace norvo
