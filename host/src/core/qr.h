// The sign-in QR code, drawn as an SVG document for the page.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace quorvane {

// The QR code of a sign-in link: `service_base` + "/q/" + exactly 32 hex digits, else
// "二维码内容无效". The code is at level M in the smallest version that holds the link.
Result<std::string> login_qr_svg(std::string_view service_base, const std::string& content);

// Any bytes as a QR code at level M in the smallest version; fails with "data too long"
// beyond version 40. Modules of m = max(1, ⌈240 / (N + 8)⌉) pixels, a quiet zone of 4 modules.
Result<std::string> qr_svg(std::string_view data);

}  // namespace quorvane
