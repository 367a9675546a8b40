// One running copy per user: a lock held for the life of the process decides which copy runs;
// a second start hands its working directory and arguments to the running copy over a local
// stream socket beside the lock, and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvane {

// A folder that may hold the guard's locks and socket.
struct GuardFolder {
  std::string path;
  bool create = false;  // made, mode 0700, when missing (and any missing folder above it)
};

// The identifier with every "." and "-" made "_": the locks and the socket are this name with
// "_si.lock", "_si.start.lock" and "_si.sock".
std::string single_instance_name(std::string_view identifier);

// The folders tried in turn: the user's runtime folder (XDG_RUNTIME_DIR, when an absolute path),
// then a folder of the user's own in the temporary folder (TMPDIR when an absolute path, else
// /tmp), named after the identifier and the user id, then one in the user's cache folder
// (XDG_CACHE_HOME when an absolute path, else ~/.cache), named after the identifier. A folder is
// taken only when this user owns it, nobody else can write to it, and the socket can be made in
// it; so where another user has taken the name in the temporary folder first, the guard is in
// the cache folder, where nobody else can make it.
std::vector<GuardFolder> single_instance_folders(std::string_view identifier);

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
    RunningCopy,  // this process holds the lock: it is the running copy
    HandedOver,   // another copy runs and has the message: end with status 0
    Unreachable,  // another copy holds the lock but takes no messages: this start can do nothing
    Unguarded,    // no folder could hold the lock: start normally without the guard
  };

  // In the first folder that can hold this user's locks and socket: takes the lock, or, when
  // another copy holds it, hands the message over. A folder where the socket cannot be made
  // (it cannot be written, or its path is too long for an address even through the open folder)
  // is passed over before its lock is taken. Starts are taken one at a time, so a copy that holds
  // the lock has its socket listening before another start looks for it. Only the holder of the
  // lock replaces what lies at the socket path, and never a socket that a copy of this user still
  // listens at.
  static Outcome start(const std::vector<GuardFolder>& folders, std::string_view name, const InstanceMessage& message,
                       std::unique_ptr<SingleInstanceGuard>& guard);

  ~SingleInstanceGuard();  // stops serving, gives up the lock

  // Accepts connections one after the other on a thread of its own; only peers of this user
  // are heard. Each message read to its end reaches on_message, on that thread. Without a
  // socket (making it failed where it could be made), nothing is heard.
  void serve(std::function<void(InstanceMessage)> on_message);

 private:
  SingleInstanceGuard(int lock, int listener) : lock_(lock), listener_(listener) {}
  int lock_;
  int listener_;  // -1: no socket
  std::jthread server_;
};

}  // namespace quorvane
