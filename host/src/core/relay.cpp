#include "core/relay.h"

#include <algorithm>
#include <string>

namespace quorvane {

bool is_allowed_path(std::string_view path) {
  return std::find(ALLOWED_PATHS.begin(), ALLOWED_PATHS.end(), path) != ALLOWED_PATHS.end();
}

namespace {

// Deeper replies are refused: writing out a value nested many thousands of levels deep would
// overflow the stack of whoever writes it. The service's replies are a handful of levels deep.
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

// The reply body as exactly one JSON value, white space around it allowed; nothing else.
Result<Json> parse_reply(std::string_view text) {
  // The JSON reader would skip a byte order mark, which is no white space.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(std::string(relay_text::kInvalidReply));
  if (nested_too_deep(text)) return fail(std::string(relay_text::kInvalidReply));
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(std::string(relay_text::kInvalidReply));
  return value;
}

}  // namespace

Result<Json> api(const HttpClient& client, std::string_view service_base, std::string_view path,
                 const Json& body, std::string_view token) {
  if (!is_allowed_path(path)) return fail(std::string(relay_text::kUnsupportedRequest));

  HttpRequest request;
  request.url = std::string(service_base) + std::string(path);
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  request.bearer_token = token;
  const HttpReply reply = client.post_json(request);

  switch (reply.outcome) {
    case HttpReply::Outcome::NoReply: return fail(std::string(relay_text::kCannotConnect));
    case HttpReply::Outcome::ErrorStatus: return fail(std::string(relay_text::kUnavailable));
    case HttpReply::Outcome::BrokenBody: return fail(std::string(relay_text::kInvalidReply));
    case HttpReply::Outcome::Complete: break;
  }
  return parse_reply(reply.body);
}

}  // namespace quorvane
