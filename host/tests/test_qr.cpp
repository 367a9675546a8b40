/*
 * Tests the QR drawing in qr_svg and login_qr_svg. Each test parses the generated SVG back into a
 * grid of dark modules with read_picture, which also fails the test if the text departs from the
 * exact one-line form. The tests then check the picture size and module size for each amount of
 * data, the row order, the finder pattern and the format bits. They also check that login_qr_svg
 * draws only service links ending in "/q/" and thirty-two hex digits. decode runs the drawing
 * through rsvg-convert and zbarimg to confirm it reads back as the link.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/qr.h"

namespace quorvane {
namespace {

const std::string kBase = "https://api.quorvane.example";
const std::string kDigits = "0123456789abcdef0123456789abcdef";

// The picture as the page gets it: its size, its module size and the dark modules, each
// as (column, row) of the symbol. Fails the test when the text is not in the one-line form.
struct Picture {
  int size = 0;
  int module = 0;
  std::vector<std::pair<int, int>> dark;  // in the order of the path
  // size / module counts the modules including a 4-module quiet zone on each side, hence minus 8:
  // 246 / 6 = 41, minus 8 gives 33, which is version 4 (17 + 4 × 4).
  int n() const { return size / module - 8; }
  bool is_dark(int col, int row) const {
    return std::find(dark.begin(), dark.end(), std::pair{col, row}) != dark.end();
  }
};

Picture read_picture(const std::string& svg) {
  Picture picture;
  const size_t width_at = svg.find("width=\"");
  if (width_at == std::string::npos) {
    ADD_FAILURE() << "no width: " << svg.substr(0, 400);
    return picture;
  }
  // The 7 skips the text 'width="', so atoi reads the digits right after it.
  picture.size = std::atoi(svg.c_str() + width_at + 7);
  const std::string s = std::to_string(picture.size);
  // The whole head is rebuilt from the parsed size, so any extra attribute, other order or
  // mismatched height fails the test.
  const std::string head = "<?xml version=\"1.0\" standalone=\"yes\"?>"
                           "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + s + "\" height=\"" + s +
                           "\" viewBox=\"0 0 " + s + " " + s + "\" shape-rendering=\"crispEdges\">"
                           "<rect x=\"0\" y=\"0\" width=\"" + s + "\" height=\"" + s + "\" fill=\"#fff\"/>"
                           "<path fill=\"#000\" d=\"";
  const std::string tail = "\"/></svg>";
  // The size check demands at least one subpath, so an empty path is rejected too.
  if (!svg.starts_with(head) || !svg.ends_with(tail) || svg.size() <= head.size() + tail.size()) {
    ADD_FAILURE() << "not in the expected form: " << svg.substr(0, 400);
    return picture;
  }
  const std::string d = svg.substr(head.size(), svg.size() - head.size() - tail.size());
  // Each subpath "M{x} {y}h{m}v{m}H{x}V{y}", one after the other with nothing between.
  for (size_t at = 0; at < d.size();) {
    int x = 0, y = 0, w = 0, h = 0, x2 = 0, y2 = 0, used = 0;
    // %n stores how many characters were consumed and does not count toward the six conversions.
    if (std::sscanf(d.c_str() + at, "M%d %dh%dv%dH%dV%d%n", &x, &y, &w, &h, &x2, &y2, &used) != 6) {
      ADD_FAILURE() << "bad subpath at " << at << ": " << d.substr(at, 40);
      return picture;
    }
    const std::string written = d.substr(at, used);
    at += used;
    // The first subpath's width sets the module size, and every later one must match it.
    if (picture.module == 0) picture.module = w;
    const std::string canonical = "M" + std::to_string(x) + " " + std::to_string(y) + "h" + std::to_string(w) + "v" +
                                  std::to_string(w) + "H" + std::to_string(x) + "V" + std::to_string(y);
    // Comparing with the rebuilt text rejects forms that sscanf accepts but the page should not
    // get, such as a plus sign or leading zeros.
    EXPECT_EQ(written, canonical);
    EXPECT_TRUE(w == picture.module && h == w && x2 == x && y2 == y && x % w == 0 && y % w == 0) << written;
    // Removing the quiet zone: with module 6, "M24 24" maps to (0, 0).
    picture.dark.emplace_back(x / w - 4, y / w - 4);
  }
  return picture;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  // The loop reads until fread returns 0, at end of output or on error.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Draws the SVG with librsvg and reads the code back with zbar.
std::string decode(const std::string& svg) {
  // The process id keeps concurrent test processes out of each other's files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("qv-qr-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "code.svg") << svg;
  // If either tool fails, the output is empty and the comparison fails. zbarimg --raw ends the
  // decoded text with a newline.
  const std::string text = run("rsvg-convert -o '" + (dir / "code.png").string() + "' '" +
                               (dir / "code.svg").string() + "' && zbarimg -q --nodbus --raw '" +
                               (dir / "code.png").string() + "'");
  std::filesystem::remove_all(dir);
  return text;
}

TEST(QrSvg, SizeFollowsTheSmallestVersionThatHoldsTheDataAtLevelM) {
  struct Case {
    size_t bytes;  // byte-mode capacities at level M: 14 (v1), 26 (v2), 42 (v3), 62 (v4), 213 (v10), 2331 (v40)
    int size;
    int module;
  };
  // The size is modules plus 8, times the module size. For example, 15 bytes need version 2, which
  // is 25 + 8 = 33 modules at 8 pixels, giving 264. Likewise 2331 bytes give 185 × 2 = 370.
  const Case cases[] = {
      {1, 261, 9},   {14, 261, 9},  {15, 264, 8},  {42, 259, 7},   {43, 246, 6},
      {62, 246, 6},  {63, 270, 6},  {213, 260, 4}, {2331, 370, 2},
  };
  for (const Case& c : cases) {
    const Result<std::string> svg = qr_svg(std::string(c.bytes, 'x'));
    ASSERT_TRUE(svg.ok()) << c.bytes << ": " << svg.error();
    const Picture picture = read_picture(svg.value());
    EXPECT_EQ(picture.size, c.size) << c.bytes << " bytes";
    EXPECT_EQ(picture.module, c.module) << c.bytes << " bytes";
    // Format information next to the top-left finder: level M reads dark, light.
    EXPECT_TRUE(picture.is_dark(0, 8) && !picture.is_dark(1, 8)) << c.bytes << " bytes: not level M";
  }
  // One byte more than the version 40 capacity.
  EXPECT_EQ(qr_svg(std::string(2332, 'x')).error(), "data too long");
}

TEST(QrSvg, ModulesAreDrawnOneByOneInRowOrderInsideTheQuietZone) {
  // The link is 52 bytes, which fits version 4 (43 to 62 bytes).
  const Result<std::string> svg = login_qr_svg("https://q.example", "https://q.example/q/" + kDigits);
  ASSERT_TRUE(svg.ok()) << svg.error();
  // The first two dark modules are (0, 0) and (1, 0), each offset by the 4 × 6 = 24 pixel quiet
  // zone.
  EXPECT_THAT(svg.value(), ::testing::HasSubstr(R"(d="M24 24h6v6H24V24M30 24h6v6H30V24)"));
  const Picture picture = read_picture(svg.value());
  ASSERT_EQ(picture.n(), 33);  // version 4
  EXPECT_EQ(picture.size, 246);
  EXPECT_TRUE(std::is_sorted(picture.dark.begin(), picture.dark.end(),
                             [](auto a, auto b) { return std::pair{a.second, a.first} < std::pair{b.second, b.first}; }));
  EXPECT_EQ(std::set(picture.dark.begin(), picture.dark.end()).size(), picture.dark.size());
  for (auto [col, row] : picture.dark) {
    ASSERT_TRUE(col >= 0 && col < 33 && row >= 0 && row < 33) << col << "," << row;
  }
  // The top-left finder pattern: a dark ring, a light ring, a dark 3 × 3 core.
  for (int row = 0; row < 7; ++row) {
    for (int col = 0; col < 7; ++col) {
      // The Chebyshev distance from the centre (3, 3) is 0 or 1 in the dark core, 2 on the light
      // ring and 3 on the dark outer ring.
      EXPECT_EQ(picture.is_dark(col, row), std::max(std::abs(row - 3), std::abs(col - 3)) != 2) << col << "," << row;
    }
  }
}

TEST(LoginQrSvg, RendersOnlyLinksOfTheServiceWithThirtyTwoHexDigits) {
  const std::string prefix = kBase + "/q/";
  // The refused links cover one hex digit too few or too many, a non-hex digit, case changes
  // outside the digits, whitespace, a wrong path and an empty string. All of them get the same
  // message.
  const std::string refused[] = {
      prefix + kDigits.substr(1),
      prefix + kDigits + "0",
      prefix + "g" + kDigits.substr(1),
      prefix + "-" + kDigits.substr(1),
      prefix + kDigits.substr(0, 16) + "-" + kDigits.substr(17),
      prefix + kDigits + " ",
      prefix + kDigits + "\n",
      " " + prefix + kDigits,
      "HTTPS://api.quorvane.example/q/" + kDigits,
      "https://API.quorvane.example/q/" + kDigits,
      kBase + "/Q/" + kDigits,
      kBase + "/r/" + kDigits,
      kBase + "/q" + kDigits + "0",
      kBase + "/x/q/" + kDigits.substr(4),
      "https://api.quorvane.exampl/q/" + kDigits + "0",
      prefix,
      "",
  };
  for (const std::string& link : refused) {
    const Result<std::string> svg = login_qr_svg(kBase, link);
    ASSERT_FALSE(svg.ok()) << link;
    EXPECT_EQ(svg.error(), "二维码内容无效") << link;
  }
  const std::string accepted[] = {
      prefix + kDigits,
      prefix + "0123456789ABCDEF0123456789ABCDEF",
      prefix + "aBcDeF0123456789AbCdEf0123456789",
  };
  for (const std::string& link : accepted) {
    const Result<std::string> svg = login_qr_svg(kBase, link);
    ASSERT_TRUE(svg.ok()) << link << ": " << svg.error();
    EXPECT_EQ(read_picture(svg.value()).size, 270) << link;  // 63 bytes: version 5
  }
}

TEST(LoginQrSvg, ALinkBeyondVersion40IsDataTooLong) {
  // The host alone pushes the link past the 2331-byte limit of version 40.
  const std::string base = "https://" + std::string(2300, 'a') + ".example";
  EXPECT_EQ(login_qr_svg(base, base + "/q/" + kDigits).error(), "data too long");
}

TEST(LoginQrSvg, TheDrawnCodeReadsBackAsTheLink) {
  const std::string links[] = {
      kBase + "/q/aBcDeF0123456789AbCdEf0123456789",
      "https://q.example/q/" + kDigits,
  };
  for (const std::string& link : links) {
    // The base is everything before "/q/", so each link is checked against its own service.
    const std::string base = link.substr(0, link.find("/q/"));
    const Result<std::string> svg = login_qr_svg(base, link);
    ASSERT_TRUE(svg.ok()) << svg.error();
    // Mixed-case digits are drawn as given, not normalised.
    EXPECT_EQ(decode(svg.value()), link + "\n");
  }
}

}  // namespace
}  // namespace quorvane
