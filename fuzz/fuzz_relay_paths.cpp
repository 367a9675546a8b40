// The relay's allow-list and reply check: arbitrary bytes as the path and as the service's reply.
// A refused path must never reach the HTTP client; an allowed one always reaches it, exactly once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/relay.h"
#include "fakes/http_client.h"

using namespace quorvane;
using quorvane::test_support::FakeHttpClient;

namespace {

constexpr std::string_view kBase = "https://127.0.0.1:1";

void check(bool condition) {
  if (!condition) std::abort();
}

// Whether the text holds "\uD800" to "\uDFFF", in either case.
bool has_surrogate_escape(std::string_view text) {
  for (std::size_t i = 0; i + 3 < text.size(); ++i) {
    if (text.substr(i, 2) == "\\u" && (text[i + 2] | 0x20) == 'd' &&
        std::string_view("89abcdefABCDEF").find(text[i + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Whether the value writes out as it is: every string in it is UTF-8.
bool writes_out_strictly(const Json& value) {
  try {
    value.dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

}  // namespace

// Input: one byte giving the path's length, the path, then the reply body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view path = rest.substr(0, data[0]);
  const std::string reply(rest.substr(path.size()));

  const FakeHttpClient client({HttpReply::Outcome::Complete, 200, reply});
  const Result<Json> answer = api(client, kBase, path, Json(), "token");

  if (!is_allowed_path(path)) {
    check(client.requests().empty());
    check(!answer.ok() && answer.error() == relay_text::kUnsupportedRequest);
    return 0;
  }
  // Allowed means byte for byte one of the listed paths: no case folding, trimming or prefixes.
  check(std::find(ALLOWED_PATHS.begin(), ALLOWED_PATHS.end(), path) != ALLOWED_PATHS.end());
  const auto requests = client.requests();
  check(requests.size() == 1);
  check(requests[0].url == std::string(kBase) + std::string(path));
  check(requests[0].body == "null" && requests[0].bearer_token == "token");

  const Json parsed = Json::parse(reply, nullptr, /*allow_exceptions=*/false);
  if (answer.ok()) {
    // The plain reader takes the same value, or refuses only escapes of lone surrogates.
    check(parsed.is_discarded() ? has_surrogate_escape(reply) : answer.value() == parsed);
    check(writes_out_strictly(answer.value()));
    // The value took the whole reply: with more text after it, the same reply is invalid. This
    // holds whatever the parser takes for the end of the text (it stops at a NUL byte).
    const FakeHttpClient longer({HttpReply::Outcome::Complete, 200, reply + " x"});
    const Result<Json> extended = api(longer, kBase, path, Json(), "token");
    check(!extended.ok() && extended.error() == relay_text::kInvalidReply);
  } else {
    check(answer.error() == relay_text::kInvalidReply);
  }
  return 0;
}
