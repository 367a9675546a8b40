/*
 * Forwards a page request to the service only when its path is listed. Each transport outcome maps
 * to a fixed failure text, and a complete reply is parsed as JSON. api does the check, the POST
 * and the mapping in that order, and parse_reply is the last step.
 */
#include "core/relay.h"

#include <algorithm>
#include <string>

namespace quorvane {

bool is_allowed_path(std::string_view path) {
  return std::find(ALLOWED_PATHS.begin(), ALLOWED_PATHS.end(), path) != ALLOWED_PATHS.end();
}

namespace {

// The reply body as exactly one JSON value, white space around it allowed; nothing else.
Result<Json> parse_reply(std::string_view text) {
  Json value = parse_json_value(text);
  if (value.is_discarded()) return fail(std::string(relay_text::kInvalidReply));
  return value;
}

}  // namespace

Result<Json> api(const HttpClient& client, std::string_view service_base, std::string_view path,
                 const Json& body, std::string_view token) {
  // Checked before any request is built, so an unlisted path never reaches the network.
  if (!is_allowed_path(path)) return fail(std::string(relay_text::kUnsupportedRequest));

  HttpRequest request;
  request.url = std::string(service_base) + std::string(path);
  // Compact dump: invalid UTF-8 in strings is replaced, so dump does not throw.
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
