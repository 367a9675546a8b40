#pragma once

// nlohmann::json keeps object members in a std::map, so every object we write has its
// members in ascending byte order of their names, and dump() is compact.
#include <nlohmann/json.hpp>

#include <string_view>

namespace quorvane {
using Json = nlohmann::json;

// Exactly one JSON value, white space around it allowed; discarded otherwise, a NUL byte and
// more text after the value included. Also discarded: text after a byte order mark (no white
// space, though the reader would skip it), and values nested deeper than any record of ours,
// since writing one out nested many thousands of levels deep would overflow the stack of
// whoever writes it. An escape of a UTF-16 surrogate that is not half of a pair (JSON allows
// it, "\ud83d" of an emoji cut in two) is read as U+FFFD, the replacement character, so every
// string of the value is UTF-8 and writing the value out never fails.
Json parse_json_value(std::string_view text);
}
