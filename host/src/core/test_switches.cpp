#include "core/test_switches.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "core/files.h"
#include "core/keys.h"
#include "core/login_item.h"
#include "platform/shell.h"

namespace quorvane {
namespace {

constexpr std::string_view kSendKey = "--send-key=";
constexpr std::chrono::milliseconds kKeyDelay{800};

// Created or truncated and written in one go. The directory may be /tmp, shared by every
// user: a link planted at the name is not followed, and only a regular file is written to.
// A file that cannot be written is left alone.
void write_result(const char* name, const std::string& text) {
  const std::string path = result_directory() + "/" + name;
  const int fd = open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (fd < 0) return;
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

std::string state_text(bool state) { return state ? "true" : "false"; }

bool has_arg(const App& app, std::string_view arg) {
  return std::find(app.args.begin(), app.args.end(), arg) != app.args.end();
}

bool finish(App& app, const char* file, const std::string& text) {
  write_result(file, text);
  app.shell->request_exit(0);
  return true;
}

}  // namespace

std::string result_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

bool run_test_switches(App& app) {
  return run_test_switches_with_wait(app, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

// Which switch acts depends on the switch, not on where it stands among the arguments.
bool run_test_switches_with_wait(App& app, const Wait& wait) {
  for (const std::string& arg : app.args) {
    if (!arg.starts_with(kSendKey)) continue;
    wait(kKeyDelay);
    const Status pressed = presentation_key(*app.injectors, arg.substr(kSendKey.size()));
    return finish(app, kSendKeyResultFile, pressed ? "ok" : "error: " + pressed.error());
  }
  if (has_arg(app, "--autostart-on") || has_arg(app, "--autostart-off")) {
    const Result<bool> state = set_autostart(app, has_arg(app, "--autostart-on"));
    return finish(app, kAutostartResultFile, state ? state_text(state.value()) : "error: " + state.error());
  }
  if (has_arg(app, "--autostart-status")) {
    return finish(app, kAutostartResultFile, state_text(autostart_enabled(app)));
  }
  return false;
}

}  // namespace quorvane
