// The web-view application shell, as the host's hooks and commands use it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace quorvane {

enum class ActivationPolicy { Regular, Accessory };

class Shell {
 public:
  virtual ~Shell() = default;

  // Operations on window "main". Each answers false when the window is missing or the
  // step failed; callers ignore that.
  virtual bool window_exists() = 0;
  virtual bool unminimize_window() = 0;
  virtual bool show_window() = 0;
  virtual bool focus_window() = 0;
  virtual bool hide_window() = 0;
  virtual std::optional<bool> window_maximized() = 0;
  virtual bool unmaximize_window() = 0;

  // Regular: shown in the taskbar (the Dock); accessory: skipped from it.
  virtual void set_activation_policy(ActivationPolicy policy) = 0;

  // A global event to every listener of the page.
  virtual bool emit(std::string_view event, const Json& payload) = 0;

  // Takes effect once the current callback has returned: the loop ends, then the process.
  virtual void request_exit(int status) = 0;

  virtual bool on_event_loop_thread() const = 0;
  // Runs task on the event loop; posted tasks run in the order they were posted.
  virtual void post(std::function<void()> task) = 0;
  // Runs task on the event loop once delay has passed, never earlier.
  virtual void post_after(std::chrono::nanoseconds delay, std::function<void()> task) = 0;
};

}  // namespace quorvane
