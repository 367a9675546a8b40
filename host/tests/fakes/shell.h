// A shell that records what the host asks of it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace quorvane::fakes {

// Every window call goes through record. It logs the call's name under the mutex and answers
// has_window, so with no window each operation fails yet still appears in calls.
class FakeShell : public Shell {
 public:
  bool has_window = true;
  // maximized is reported only while has_window is true. unmaximize_window clears it even when no
  // window exists.
  std::optional<bool> maximized = false;
  std::optional<int> exit_status;
  std::vector<std::string> calls;  // "unminimize", "show", "focus", "hide", "unmaximize", "regular", "accessory"
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::function<void()>> posted;
  // post_after never runs its task; a test fires the stored tasks itself.
  std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> timers;  // post_after: the delay, the task
  // The thread that builds the fake counts as the event loop thread.
  std::thread::id loop_thread = std::this_thread::get_id();

  bool window_exists() override { return has_window; }
  bool unminimize_window() override { return record("unminimize"); }
  bool show_window() override { return record("show"); }
  bool focus_window() override { return record("focus"); }
  bool hide_window() override { return record("hide"); }
  std::optional<bool> window_maximized() override { return has_window ? maximized : std::nullopt; }
  bool unmaximize_window() override {
    maximized = false;
    return record("unmaximize");
  }
  void set_activation_policy(ActivationPolicy p) override {
    record(p == ActivationPolicy::Regular ? "regular" : "accessory");
  }
  bool emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), payload);
    return true;
  }
  void request_exit(int status) override { exit_status = status; }
  bool on_event_loop_thread() const override { return std::this_thread::get_id() == loop_thread; }
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    posted.push_back(std::move(task));
  }
  void post_after(std::chrono::nanoseconds delay, std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    timers.emplace_back(delay, std::move(task));
  }

  // Runs what other threads posted, as the event loop would.
  void run_posted() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      // Swapping under the lock and running outside it lets a task post more work without blocking
      // on mutex_. Tasks posted during this run wait for the next call.
      tasks.swap(posted);
    }
    for (auto& t : tasks) t();
  }

 private:
  bool record(const char* call) {
    std::lock_guard lock(mutex_);
    calls.emplace_back(call);
    return has_window;
  }
  std::mutex mutex_;
};

}  // namespace quorvane::fakes
