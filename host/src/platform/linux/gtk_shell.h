// The web-view application shell on Linux: one GTK window with a WebKitGTK web view that
// shows the embedded page, the script bridge between the page and the host, and the loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/bridge.h"
#include "core/config.h"
#include "core/lifecycle.h"
#include "core/result.h"
#include "platform/shell.h"

namespace quorvane {

struct ShellHooks {
  std::function<Status()> setup;
  std::function<bool(WindowEvent)> window_event;  // true: prevent the close
  std::function<Dispatch(std::string_view name, const Json& args, Resolver resolve)> command;
  std::function<void()> page_gone;  // the page's web process ended; the page is loaded again later
  // The display is gone: the process ends with status 0 right after, without the loop. Only
  // plain system work may be done here, nothing of GTK's (see display_loss.h).
  std::function<void()> display_lost;
};

struct ShellOptions {
  bool console_to_stdout = false;  // for probe builds that read the page's console
  std::string first_page;          // for probe builds: an address loaded in place of the page
};

class GtkShell : public Shell {
 public:
  // Initialises GTK and creates window "main", hidden, with the page loading in it.
  static Result<std::unique_ptr<GtkShell>> create(const HostConfig& config, ShellHooks hooks, ShellOptions options);
  ~GtkShell() override;

  // Runs setup, then the loop until an exit is requested; answers the exit status.
  int run();

  bool window_exists() override;
  bool unminimize_window() override;
  bool show_window() override;
  bool focus_window() override;
  bool hide_window() override;
  std::optional<bool> window_maximized() override;
  bool unmaximize_window() override;
  void set_activation_policy(ActivationPolicy policy) override;
  bool emit(std::string_view event, const Json& payload) override;
  void request_exit(int status) override;
  bool on_event_loop_thread() const override;
  void post(std::function<void()> task) override;
  void post_after(std::chrono::nanoseconds delay, std::function<void()> task) override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane
