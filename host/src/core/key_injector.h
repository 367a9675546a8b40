// The keyboard-event injector: presses, releases and clicks keys through a platform's event
// poster, remembers what it holds, and on drop releases it and waits until the events settle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/keys.h"
#include "core/result.h"

namespace quorvane {

// The clock and the sleep of the settle time; tests replace both.
struct Timing {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::nanoseconds)> sleep = [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// The time the system needs to take in posted events: every event adds 20 ms, and what is
// pending drains as time passes, never below zero.
class SettleTime {
 public:
  static constexpr std::chrono::milliseconds kPerEvent{20};

  explicit SettleTime(Timing timing = {});

  void add_event();
  std::chrono::nanoseconds pending() const;
  void sleep_out();  // sleeps for what is pending
  // Answers what is pending and leaves nothing pending: the caller waits it out.
  std::chrono::nanoseconds hand_over();

 private:
  Timing timing_;
  std::chrono::steady_clock::time_point settled_at_;
};

// The platform's part: posts one key event. Destroying it closes the connection.
class KeyEventPoster {
 public:
  virtual ~KeyEventPoster() = default;
  // `flags` are the macOS event flags of the event; false when the event could not be made.
  virtual bool post(const Key& key, bool down, std::uint64_t flags) = 0;
};

enum class KeyDirection { Press, Release, Click };

class KeyInjector {
 public:
  KeyInjector(std::unique_ptr<KeyEventPoster> poster, bool release_on_drop, Timing timing = {});
  KeyInjector(const KeyInjector&) = delete;
  KeyInjector& operator=(const KeyInjector&) = delete;
  // The drop: releases every key still held (when so set), then sleeps out the settle time.
  ~KeyInjector();

  // The drop for a caller that must not block: releases every key still held (when so set)
  // and answers the settle time left, which the caller waits out before it reports the
  // outcome. Destroying the injector afterwards waits for nothing.
  std::chrono::nanoseconds drop_without_waiting();

  // Press posts the key going down and holds it; release posts it going up and forgets it;
  // click posts down, then up.
  Status key(const Key& key, KeyDirection direction);

 private:
  void release_held();
  bool post(const Key& key, bool down);
  std::uint64_t held_flags() const;
  void forget(const Key& key);

  std::unique_ptr<KeyEventPoster> poster_;
  bool release_on_drop_;
  SettleTime settle_;
  std::vector<Key> held_;  // in press order
};

}  // namespace quorvane
