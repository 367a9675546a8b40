// JSON texts with \u escapes of UTF-16 surrogates, read by every path that takes JSON from outside
// (the service's replies, session.json): the value each gives, or none when it is refused.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace quorvane::test_support {

struct EscapeCase {
  std::string text;
  std::optional<Json> value;  // none: refused
};

inline const std::vector<EscapeCase>& surrogate_escape_cases() {
  const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  const std::string kGrinning = "\xF0\x9F\x98\x80";  // U+1F600, "\ud83d\ude00"
  const auto name = [](const std::string& text) { return Json{{"name", text}}; };
  static const std::vector<EscapeCase> cases = {
      // A nickname cut in the middle of an emoji, in a heartbeat reply.
      {R"({"code":200,"msg":"ok","data":{"user":{"name":"\ud83d","tel":"1"}}})",
       Json{{"code", 200}, {"msg", "ok"}, {"data", {{"user", {{"name", kReplacement}, {"tel", "1"}}}}}}},
      {R"({"name":"\ud800"})", name(kReplacement)},
      {R"({"name":"\udc00"})", name(kReplacement)},
      {R"({"name":"\ude00\ud83d"})", name(kReplacement + kReplacement)},
      {R"({"name":"a\ud83dx"})", name("a" + kReplacement + "x")},
      {R"({"name":"\ud83d\u0041\n"})", name(kReplacement + "A\n")},
      {R"({"name":"\ud83d\ud83d\ude00"})", name(kReplacement + kGrinning)},
      {R"({"\udbff":1})", Json{{kReplacement, 1}}},
      // Pairs stand for one character, in either case of hex digits.
      {R"({"name":"\ud83d\ude00"})", name(kGrinning)},
      {R"({"name":"\uD83D\uDE00\uDBFF\uDFFF"})", name(kGrinning + "\xF4\x8F\xBF\xBF")},
      // An escaped backslash before "ud83d" is plain text.
      {R"({"name":"\\ud83d"})", name("\\ud83d")},
      // Broken escapes stay refused.
      {R"({"name":"\ud83d\ude0"})", std::nullopt},
      {R"({"name":"\ud83"})", std::nullopt},
      {R"({"name":"\u-d83"})", std::nullopt},
      {R"({"name":"\ud83d)", std::nullopt},
  };
  return cases;
}

}  // namespace quorvane::test_support
