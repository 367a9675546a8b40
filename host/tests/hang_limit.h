// How long a test waits for something before it takes the wait for a hang. Each wait ends as
// soon as what it waits for happens; this limit only ends a wait that nothing will end, so it
// is generous: a busy machine, or one with two cores, stays far below it.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace quorvane {

inline constexpr std::chrono::seconds kHangLimit{60};

// Runs the call on a thread of its own and answers what it returns, or nothing when it has not
// returned within the hang limit. A call that hangs is left behind, stuck where it is.
template <class Call>
auto within_hang_limit(Call call) -> std::optional<decltype(call())> {
  using Answer = decltype(call());
  auto answer = std::make_shared<std::promise<Answer>>();
  std::future<Answer> returned = answer->get_future();
  std::thread([call = std::move(call), answer]() mutable { answer->set_value(call()); }).detach();
  if (returned.wait_for(kHangLimit) != std::future_status::ready) return std::nullopt;
  return returned.get();
}

}  // namespace quorvane
