// How long a test waits for something before it takes the wait for a hang. Each wait ends as
// soon as what it waits for happens; this limit only ends a wait that nothing will end, so it
// is generous: a busy machine, or one with two cores, stays far below it.
#pragma once

#include <chrono>

namespace quorvane {

inline constexpr std::chrono::seconds kHangLimit{60};

}  // namespace quorvane
