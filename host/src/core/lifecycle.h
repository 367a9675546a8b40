// The receiver's life: the setup stages, the window helpers and the hooks that follow the
// window and the application.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace quorvane {

struct App;
class Shell;

// Shows, unminimizes and focuses window "main" and makes the application regular (in the
// taskbar). Callable from any thread: off the event loop it is posted there.
void show_window(Shell& shell);
// Hides window "main" and makes the application an accessory (out of the taskbar).
void hide_window(Shell& shell);

// The stages that setup runs, in this order.
struct SetupStages {
  std::function<bool(App&)> test_switches;  // true when a switch acted and the exit is requested
  std::function<Status(App&)> tray;
};

// Runs once when the event loop starts: test switches, tray, then the window decision.
Status setup_app(App& app, const SetupStages& stages);

// Whether some process argument is "--autostart", whole and byte for byte.
bool started_at_login(const std::vector<std::string>& args);

enum class WindowEvent { CloseRequested, Resized, Other };
// Answers true when the window's close must be prevented.
bool handle_window_event(App& app, WindowEvent event);

enum class RunEvent { Reopen, Other };
void handle_run_event(App& app, RunEvent event);

// A second start of the receiver handed over its arguments: show the window.
void handle_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace quorvane
