/*
 * Gives the host its Linux system services through GLib and POSIX: running a utility and capturing
 * its standard output, reading a small file, the host name, environment variables, and starting a
 * program without waiting for it.
 */
#include <glib.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "core/files.h"
#include "platform/system.h"

namespace quorvane {

namespace {

// The pointers point into the strings of args, so args must outlive the result; the list ends with
// nullptr as the spawn calls expect.
std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

class LinuxSystem : public SystemServices {
 public:
  std::optional<std::string> run_utility(const std::vector<std::string>& command) override {
    std::vector<std::string> args = command;
    std::vector<char*> argv = c_argv(args);
    gchar* out = nullptr;
    gint wait_status = 0;
    // Without G_SPAWN_CHILD_INHERITS_STDIN the child reads from /dev/null.
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL);
    // A false return means the program could not be started at all.
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, &out, nullptr, &wait_status, nullptr)) {
      return std::nullopt;
    }
    // The captured output may be null.
    std::string output = out ? out : "";
    g_free(out);
    // A nonzero exit or a death by signal also answers nullopt, discarding any output.
    if (!g_spawn_check_wait_status(wait_status, nullptr)) return std::nullopt;
    return output;
  }

  std::optional<std::string> read_file(const std::string& path) override {
    FileRead file = read_small_file(path);
    if (file.error) return std::nullopt;
    return std::move(file.bytes);
  }

  std::optional<std::string> host_name() override {
    // The zero fill, with one byte kept back from gethostname, leaves the name NUL-terminated even
    // when it is truncated.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
  }

  std::optional<std::string> env(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  }

  bool start(const std::vector<std::string>& command) override {
    std::vector<std::string> args = command;
    std::vector<char*> argv = c_argv(args);
    // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib starts the program through an intermediate
    // child that it reaps at once, so the program is not our child and leaves no zombie.
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN);
    // Answers only whether the program started; it is never waited for.
    return g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, nullptr, nullptr);
  }
};

}  // namespace

std::unique_ptr<SystemServices> make_system_services() { return std::make_unique<LinuxSystem>(); }

}  // namespace quorvane
