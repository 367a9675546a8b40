/*
 * Runs window changes on the event loop and routes setup, window, run and second-instance events
 * to showing or hiding the window. Showing also makes the application regular, and hiding makes it
 * an accessory.
 */
#include "core/lifecycle.h"

#include <algorithm>

#include "core/app.h"
#include "core/config.h"
#include "platform/shell.h"

namespace quorvane {

namespace {

// Runs step on the event loop: at once when already there, otherwise posted, never waited for.
void on_event_loop(Shell& shell, std::function<void()> step) {
  if (shell.on_event_loop_thread()) {
    // On the loop thread the step runs before this returns, so its effect is visible at once.
    step();
  } else {
    shell.post(std::move(step));
  }
}

}  // namespace

void show_window(Shell& shell) {
  // The step captures shell by reference, so the Shell must outlive any posted step.
  on_event_loop(shell, [&shell] {
    if (shell.window_exists()) {
      shell.unminimize_window();
      shell.show_window();
      shell.focus_window();
    }
    // The activation policy is set even when no window exists.
    shell.set_activation_policy(ActivationPolicy::Regular);
  });
}

void hide_window(Shell& shell) {
  on_event_loop(shell, [&shell] {
    if (shell.window_exists()) shell.hide_window();
    shell.set_activation_policy(ActivationPolicy::Accessory);
  });
}

bool started_at_login(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), app_info::kAutostartArg) != args.end();
}

Status setup_app(App& app, const SetupStages& stages) {
  // When a test switch acted, setup ends here: no tray and no window decision.
  if (stages.test_switches(app)) return Ok{};
  // A tray failure stops setup before the window is shown or hidden.
  if (Status tray = stages.tray(app); !tray) return tray;
  if (started_at_login(app.args)) {
    hide_window(*app.shell);
  } else {
    show_window(*app.shell);
  }
  return Ok{};
}

bool handle_window_event(App& app, WindowEvent event) {
  Shell& shell = *app.shell;
  switch (event) {
    case WindowEvent::CloseRequested:
      // A close is turned into a hide, and the page is told that the window went to the tray.
      hide_window(shell);
      shell.emit("hidden-to-tray", nullptr);
      return true;
    case WindowEvent::Resized:
      // An unknown maximized state counts as not maximized.
      if (shell.window_maximized().value_or(false)) shell.unmaximize_window();
      return false;
    case WindowEvent::Other:
      return false;
  }
  return false;
}

void handle_run_event(App& app, RunEvent event) {
  if (event == RunEvent::Reopen) show_window(*app.shell);
}

// The arguments and working folder are not used.
void handle_second_instance(App& app, const std::vector<std::string>&, const std::string&) { show_window(*app.shell); }

}  // namespace quorvane
