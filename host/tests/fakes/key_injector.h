// Injectors that record the key events they would post, on a clock that only moves when
// the injector sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/key_injector.h"

namespace quorvane::fakes {

struct PostedEvent {
  std::uint32_t code = 0;
  bool down = false;
  std::uint64_t flags = 0;

  friend bool operator==(const PostedEvent&, const PostedEvent&) = default;
};

// A steady clock that stands still until something sleeps (or the test advances it).
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::nanoseconds> slept;

  Timing timing() {
    return Timing{[this] { return now; },
                  [this](std::chrono::nanoseconds d) {
                    slept.push_back(d);
                    now += d;
                  }};
  }
};

class RecordingPoster : public KeyEventPoster {
 public:
  RecordingPoster(std::vector<PostedEvent>& events, std::optional<PostedEvent> failing)
      : events_(events), failing_(failing) {}

  // The event equal to `failing` in code and direction cannot be made.
  bool post(const Key& key, bool down, std::uint64_t flags) override {
    if (failing_ && failing_->code == key.code && failing_->down == down) return false;
    events_.push_back({key.code, down, flags});
    return true;
  }

 private:
  std::vector<PostedEvent>& events_;
  std::optional<PostedEvent> failing_;
};

class FakeKeyInjectors : public KeyInjectorFactory {
 public:
  KeySet keys = KeySet::Mac;
  bool trusted = true;
  std::optional<std::string> make_error;     // making fails with this text
  std::optional<PostedEvent> failing_event;  // compared by code and direction only
  std::function<void()> on_make;             // runs at every attempt to make an injector

  std::vector<InjectorSettings> made;  // the settings of every attempt
  std::vector<PostedEvent> events;
  ManualClock clock;

  KeySet key_set() const override { return keys; }

  MadeInjector make(const InjectorSettings& settings) override {
    made.push_back(settings);
    if (on_make) on_make();
    if (!trusted) return NotTrusted{};
    if (make_error) return fail(*make_error);
    return std::make_unique<KeyInjector>(std::make_unique<RecordingPoster>(events, failing_event),
                                         settings.release_on_drop, clock.timing());
  }
};

}  // namespace quorvane::fakes
