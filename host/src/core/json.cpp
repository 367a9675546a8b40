#include "core/json.h"

namespace quorvane {
namespace {

// The service's replies and our own records are a handful of levels deep.
constexpr int kMaxNesting = 128;

bool nested_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Json parse_json_value(std::string_view text) {
  // The parser takes a NUL byte for the end of the text, so a value followed by a NUL and more
  // text would pass. No JSON text holds a raw NUL (inside strings it must be escaped).
  if (text.find('\0') != std::string_view::npos) return Json::value_t::discarded;
  if (text.starts_with("\xEF\xBB\xBF") || nested_too_deep(text)) return Json::value_t::discarded;
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace quorvane
