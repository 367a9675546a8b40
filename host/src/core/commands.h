// The fifteen commands that the page invokes: names, argument keys and types, where they run.
#pragma once

#include <span>

#include "core/bridge.h"

namespace quorvane {

std::span<const Command> command_table();

}  // namespace quorvane
