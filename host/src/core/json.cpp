#include "core/json.h"

#include <charconv>
#include <optional>
#include <string>

namespace quorvane {
namespace {

// The service's replies and our own records are a handful of levels deep.
constexpr int kMaxNesting = 128;

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The UTF-16 code unit of the escape "\uXXXX" at `at`, if one is there.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text.substr(at, 2) != "\\u") return std::nullopt;
  const char* digits = text.data() + at + 2;
  unsigned unit = 0;
  const auto [end, error] = std::from_chars(digits, digits + 4, unit, 16);
  if (error != std::errc{} || end != digits + 4) return std::nullopt;
  return unit;
}

// Writes the escape at `at` (a backslash in a string) as "\ufffd" when it is a surrogate that is
// no half of a pair; answers the length of what it took: the escape, or both escapes of a pair.
std::size_t mend_escape(std::string& text, std::size_t at) {
  const std::optional<unsigned> unit = escaped_unit(text, at);
  if (!unit) return 2;  // a one-letter escape, or a broken one that the reader refuses
  if (is_high_surrogate(*unit)) {
    const std::optional<unsigned> next = escaped_unit(text, at + 6);
    if (next && is_low_surrogate(*next)) return 12;
  }
  if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) text.replace(at, 6, "\\ufffd");
  return 6;
}

// The text as the reader gets it: escapes of lone surrogates mended (JSON allows them, but they
// stand for no character and have no UTF-8 form, so the reader refuses them); nothing for a
// text nested too deep.
std::optional<std::string> readable_text(std::string_view original) {
  std::string text(original);
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') i += mend_escape(text, i) - 1;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return std::nullopt;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text;
}

}  // namespace

Json parse_json_value(std::string_view text) {
  // The parser takes a NUL byte for the end of the text, so a value followed by a NUL and more
  // text would pass. No JSON text holds a raw NUL (inside strings it must be escaped).
  if (text.find('\0') != std::string_view::npos) return Json::value_t::discarded;
  if (text.starts_with("\xEF\xBB\xBF")) return Json::value_t::discarded;
  const std::optional<std::string> readable = readable_text(text);
  if (!readable) return Json::value_t::discarded;
  return Json::parse(*readable, nullptr, /*allow_exceptions=*/false);
}

}  // namespace quorvane
