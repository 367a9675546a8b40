/*
 * Posts key events through a KeyEventPoster while keeping the keys currently pressed in held_, in
 * press order. Every event carries the flags of all held modifiers. Each event that is posted
 * pushes SettleTime's deadline forward. Dropping the injector releases the held keys, newest
 * first, then waits until the deadline has passed. drop_without_waiting instead hands the
 * remaining wait to the caller.
 */
#include "core/key_injector.h"

#include <algorithm>

namespace quorvane {
namespace {

const char kPressFailed[] = "simulating input failed: (failed creating event to press the key)";
const char kReleaseFailed[] = "simulating input failed: (failed creating event to release the key)";

}  // namespace

SettleTime::SettleTime(Timing timing) : timing_(std::move(timing)), settled_at_(timing_.now()) {}

// For example, three events at the same instant end 60 ms later. An event 100 ms after the last
// deadline starts afresh at now plus 20 ms.
void SettleTime::add_event() { settled_at_ = std::max(settled_at_, timing_.now()) + kPerEvent; }

std::chrono::nanoseconds SettleTime::pending() const {
  return std::max(std::chrono::nanoseconds::zero(), settled_at_ - timing_.now());
}

void SettleTime::sleep_out() {
  const auto left = pending();
  if (left > std::chrono::nanoseconds::zero()) timing_.sleep(left);
}

std::chrono::nanoseconds SettleTime::hand_over() {
  const auto left = pending();
  // Pulling the deadline back to now means a later sleep_out, as in the destructor, waits for
  // nothing.
  settled_at_ = std::min(settled_at_, timing_.now());
  return left;
}

KeyInjector::KeyInjector(std::unique_ptr<KeyEventPoster> poster, bool release_on_drop, Timing timing)
    : poster_(std::move(poster)), release_on_drop_(release_on_drop), settle_(std::move(timing)) {}

KeyInjector::~KeyInjector() {
  // Keys are released before sleeping, so the time for the release events is waited out too.
  release_held();
  settle_.sleep_out();
}

std::chrono::nanoseconds KeyInjector::drop_without_waiting() {
  release_held();
  return settle_.hand_over();
}

void KeyInjector::release_held() {
  // Each release forgets the key even when posting fails, so this loop always ends.
  if (!release_on_drop_) return;
  while (!held_.empty()) (void)key(held_.back(), KeyDirection::Release);
}

Status KeyInjector::key(const Key& key, KeyDirection direction) {
  switch (direction) {
    case KeyDirection::Press:
      // The key is held before posting, so a modifier's down event carries its own flag. A release
      // forgets the key first, so the up event drops that flag.
      held_.push_back(key);
      if (!post(key, true)) {
        forget(key);
        return fail(kPressFailed);
      }
      return Ok{};
    case KeyDirection::Release:
      forget(key);
      if (!post(key, false)) return fail(kReleaseFailed);
      return Ok{};
    case KeyDirection::Click:
      // A click leaves held_ unchanged.
      if (!post(key, true)) return fail(kPressFailed);
      if (!post(key, false)) return fail(kReleaseFailed);
      return Ok{};
  }
  return Ok{};
}

// The event carries the flags of the modifiers held once it has taken effect, and its own.
bool KeyInjector::post(const Key& key, bool down) {
  std::uint64_t flags = held_flags();
  if (key.kind != KeyKind::Modifier) flags |= key.flags;
  // Only events actually posted add settle time.
  if (!poster_->post(key, down, flags)) return false;
  settle_.add_event();
  return true;
}

std::uint64_t KeyInjector::held_flags() const {
  std::uint64_t flags = 0;
  for (const Key& k : held_) {
    if (k.kind == KeyKind::Modifier) flags |= k.flags;
  }
  return flags;
}

void KeyInjector::forget(const Key& key) {
  const auto it = std::find(held_.rbegin(), held_.rend(), key);
  // The reverse search removes the latest press of an equal key. next(it).base() is the forward
  // iterator pointing at that same element.
  if (it != held_.rend()) held_.erase(std::next(it).base());
}

}  // namespace quorvane
