// The relay behind the command `api`: the page's only road to the service. It accepts six paths,
// POSTs the body as compact JSON and hands back the reply's JSON value untouched, or one of four
// fixed failure texts. It keeps nothing between calls, retries nothing and logs nothing.
#pragma once

#include <array>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/http_client.h"

namespace quorvane {

// The service paths the relay accepts, compared byte for byte.
inline constexpr std::array<std::string_view, 6> ALLOWED_PATHS = {
    "/auth/logout",   "/auth/qr/poll",    "/command/poll",
    "/auth/qr/create", "/device/register", "/device/heartbeat",
};

namespace relay_text {
inline constexpr std::string_view kUnsupportedRequest = "不支持的客户端请求";
inline constexpr std::string_view kCannotConnect = "NETWORK:无法连接服务器，正在重试…";
inline constexpr std::string_view kUnavailable = "NETWORK:服务器暂时不可用，正在重试…";
inline constexpr std::string_view kInvalidReply = "NETWORK:服务器响应无效，正在重试…";
}  // namespace relay_text

bool is_allowed_path(std::string_view path);

// One call of `api`: POST `body` to service_base + path, with "Bearer " + token unless the token is
// empty. Blocks for up to the client's time limit (the reply it reads is small enough to parse in
// milliseconds); call it off the event-loop thread.
Result<Json> api(const HttpClient& client, std::string_view service_base, std::string_view path,
                 const Json& body, std::string_view token);

}  // namespace quorvane
