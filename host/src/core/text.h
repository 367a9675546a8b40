// Small text helpers shared by the host.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace quorvane
