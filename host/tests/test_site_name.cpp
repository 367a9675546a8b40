// The page packed with SITE_URL https://slides.other.test:8443/zh/?from=app (see host/CMakeLists.txt):
// its site link shows that site's name, and nothing else of the page changes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/assets.h"

namespace quorvane {
namespace {

std::string source_page() {
  std::ifstream in(QV_SOURCE_PAGE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SiteName, TheLinkShowsTheHostOfTheSiteAddress) {
  const std::optional<std::string> packed = AssetTable::embedded().get("/index.html");
  ASSERT_TRUE(packed.has_value());
  const std::string link = "<a id=\"site\" href=\"#\">";
  std::string expected = source_page();
  const std::size_t start = expected.find(link);
  ASSERT_NE(start, std::string::npos);
  const std::size_t text = start + link.size();
  expected.replace(text, expected.find("</a>", text) - text, "slides.other.test");
  EXPECT_EQ(*packed, expected);
}

}  // namespace
}  // namespace quorvane
