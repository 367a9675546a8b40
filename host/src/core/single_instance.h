// One running copy per user: a second start hands its working directory and arguments to
// the running copy over a local stream socket, and ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvane {

// The identifier with every "." and "-" made "_", then "_si.sock", in the user's own runtime
// folder (XDG_RUNTIME_DIR when it is an absolute path), else in /tmp.
std::string single_instance_socket_path(std::string_view identifier);

struct InstanceMessage {
  std::string cwd;
  std::vector<std::string> args;
};

// cwd, two NUL bytes, then the arguments joined by one NUL each; invalid UTF-8 replaced.
std::string encode_instance_message(const InstanceMessage& message);
InstanceMessage decode_instance_message(std::string_view bytes);

class SingleInstanceGuard {
 public:
  enum class Outcome {
    Listening,   // this process is the running copy
    HandedOver,  // another copy runs and has the message: end with status 0
    Unguarded,   // the guard could not be set up: start normally without it
  };

  // Connects to a running copy (only through a socket file of this user) or listens.
  static Outcome start(const std::string& path, const InstanceMessage& message, std::unique_ptr<SingleInstanceGuard>& guard);

  ~SingleInstanceGuard();  // stops serving

  // Accepts connections one after the other on a thread of its own; only peers of this user
  // are heard. Each message read to its end reaches on_message, on that thread.
  void serve(std::function<void(InstanceMessage)> on_message);

 private:
  explicit SingleInstanceGuard(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::jthread server_;
};

}  // namespace quorvane
