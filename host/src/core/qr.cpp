/*
 * Checks that a sign-in link has the expected form, encodes its bytes as a QR code with the
 * qrcodegen library, and draws the dark modules as one SVG path over a white square. login_qr_svg
 * validates and then calls qr_svg, which encodes and hands the symbol to render_svg, where all the
 * layout arithmetic lives.
 */
#include "core/qr.h"

#include <qrcodegen.hpp>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace quorvane {
namespace {

constexpr int kQuietZone = 4;     // modules of light border on every side
constexpr int kMinImageSize = 240;  // pixels
constexpr size_t kCodeDigits = 32;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_login_link(std::string_view service_base, std::string_view content) {
  const std::string prefix = std::string(service_base) + "/q/";
  // Exactly 32 characters must follow the prefix, and each of them must then be a hex digit, in
  // either case.
  if (!content.starts_with(prefix) || content.size() != prefix.size() + kCodeDigits) return false;
  const std::string_view code = content.substr(prefix.size());
  return std::all_of(code.begin(), code.end(), is_hex_digit);
}

std::string render_svg(const qrcodegen::QrCode& qr) {
  const int n = qr.getSize();
  const int span = n + 2 * kQuietZone;
  // Ceiling division, so the image is at least 240 pixels: for version 1, n = 21, span = 29, m =
  // ⌈240 / 29⌉ = 9, so the image is 261 pixels square.
  const int m = std::max(1, (kMinImageSize + span - 1) / span);
  const std::string size = std::to_string(span * m);
  std::string svg = "<?xml version=\"1.0\" standalone=\"yes\"?>"
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + size + "\" height=\"" +
                    size + "\" viewBox=\"0 0 " + size + " " + size + "\" shape-rendering=\"crispEdges\">"
                    "<rect x=\"0\" y=\"0\" width=\"" + size + "\" height=\"" + size + "\" fill=\"#fff\"/>"
                    "<path fill=\"#000\" d=\"";
  const std::string step = std::to_string(m);
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < n; ++col) {
      if (!qr.getModule(col, row)) continue;
      const std::string x = std::to_string((col + kQuietZone) * m);
      const std::string y = std::to_string((row + kQuietZone) * m);
      // Each dark module is its own closed m by m square, offset by the quiet zone; neighbouring
      // squares are not merged into larger shapes.
      svg += "M" + x + " " + y + "h" + step + "v" + step + "H" + x + "V" + y;
    }
  }
  return svg + "\"/></svg>";
}

}  // namespace

Result<std::string> qr_svg(std::string_view data) {
  // Byte mode keeps any content as it is, UTF-8 or not.
  const std::vector<std::uint8_t> bytes(data.begin(), data.end());
  try {
    const std::vector<qrcodegen::QrSegment> segments{qrcodegen::QrSegment::makeBytes(bytes)};
    // No boost: the level stays M even where a higher one would fit the same version.
    const qrcodegen::QrCode qr =
        qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    return render_svg(qr);
  } catch (const std::length_error&) {  // qrcodegen::data_too_long among them
    return fail("data too long");
  }
}

Result<std::string> login_qr_svg(std::string_view service_base, const std::string& content) {
  if (!is_login_link(service_base, content)) return fail("二维码内容无效");
  return qr_svg(content);
}

}  // namespace quorvane
