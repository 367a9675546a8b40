// The operating system as system information and the outside openers use it: utilities,
// files, the host name, the environment, and programs started without waiting.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

class SystemServices {
 public:
  virtual ~SystemServices() = default;

  // Runs a utility (argv[0] is looked up on PATH when it has no "/") with an empty standard
  // input, discarding its standard error, and waits for it to end. Answers its standard
  // output when it ended normally with exit code 0; nothing when it could not be started
  // or ended in any other way.
  virtual std::optional<std::string> run_utility(const std::vector<std::string>& argv) = 0;

  // A small regular file's bytes (up to kSmallFileLimit of core/files.h), or nothing when it
  // cannot be read or is no such file.
  virtual std::optional<std::string> read_file(const std::string& path) = 0;

  // The kernel's host name, or nothing.
  virtual std::optional<std::string> host_name() = 0;

  // An environment variable's bytes, or nothing when it is not set.
  virtual std::optional<std::string> env(const std::string& name) = 0;

  // Starts a program (looked up as in run_utility) with the receiver's environment and
  // standard streams, without waiting for it and without leaving it behind as a zombie.
  // Answers whether it could be started.
  virtual bool start(const std::vector<std::string>& argv) = 0;
};

// The services of the system the receiver runs on.
std::unique_ptr<SystemServices> make_system_services();

}  // namespace quorvane
