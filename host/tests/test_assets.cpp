/*
 * Tests the asset layer and the compiled-in configuration. It covers how compose_policy merges
 * script and style hashes into a content security policy, and how script_hash_source hashes the LF
 * form of a script. It also covers how serve_asset finds assets in the embedded table and falls
 * back to the page, how AssetTable looks up exact keys, and what build_config sets. The embedded
 * tests read generated content, so they compare against what the table itself returns rather than
 * fixed bytes. The only exceptions are the script's CRLF line ends and the PNG signature.
 */
#include <gtest/gtest.h>

#include <array>

#include "core/assets.h"
#include "core/config.h"

namespace quorvane {
namespace {

// script-src is added as a new last directive, with 'self' first and the hashes in the order
// given. The empty style list adds no style-src.
TEST(Policy, ScriptHashesCompleteScriptSrcAfterSelf) {
  const std::string policy = compose_policy(
      "default-src 'self'; connect-src 'none'; img-src 'self' data:; style-src 'self'", {"'sha256-A'", "'sha256-B'"}, {});
  EXPECT_EQ(policy,
            "default-src 'self'; connect-src 'none'; img-src 'self' data:; style-src 'self'; "
            "script-src 'self' 'sha256-A' 'sha256-B'");
}

// In the first case the blanks are trimmed and the existing 'self' is not repeated. In the second,
// 'self' follows the existing source and a style hash creates style-src. In the third, no hashes
// leave the policy unchanged.
TEST(Policy, ExistingScriptSrcKeepsOneSelfAndTrimsBlanks) {
  EXPECT_EQ(compose_policy("  script-src   'self' ;img-src data: ", {"'sha256-X'"}, {}),
            "script-src 'self' 'sha256-X'; img-src data:");
  EXPECT_EQ(compose_policy("script-src https://a", {"'sha256-X'"}, {"'sha256-S'"}),
            "script-src https://a 'self' 'sha256-X'; style-src 'self' 'sha256-S'");
  EXPECT_EQ(compose_policy("default-src 'self'", {}, {}), "default-src 'self'");
}

TEST(ScriptHash, IsTakenOverTheLfFormOfTheScript) {
  // printf 'a\nb\n' | openssl dgst -sha256 -binary | base64
  const std::string expected = "'sha256-kRFp3arxRq/1OfWMJsSJrzuJLf8P4oPBwmTGWuWqWaI='";
  EXPECT_EQ(script_hash_source("a\r\nb\r\n"), expected);
  EXPECT_EQ(script_hash_source("a\nb\n"), expected);
  // 53 is 2 quotes, 7 characters of "sha256-" and 44 base64 characters of a 32-byte digest.
  EXPECT_EQ(expected.size(), 53u);
  // Only CR LF pairs are folded to LF, so a lone CR changes the bytes that are hashed.
  EXPECT_NE(script_hash_source("a\rb\n"), expected);  // a lone CR stays
}

// The real table, generated from the page folder when the program was built.
class EmbeddedAssets : public ::testing::Test {
 protected:
  HostConfig config = build_config(AssetTable::embedded());
};

TEST_F(EmbeddedAssets, PageIsFoundThroughEveryFallback) {
  const std::optional<std::string> page = config.assets.get("/index.html");
  ASSERT_TRUE(page.has_value());
  // Only "/index.html" is an exact key here. The empty, unknown, trailing-slash and
  // percent-encoded paths each still answer with the page and its policy.
  for (const char* path : {"/", "/index.html", "/index", "", "/nothing/here", "/index.html/", "/%69ndex.html"}) {
    SCOPED_TRACE(path);
    std::optional<AssetResponse> r = serve_asset(config, path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->key, "/index.html");
    EXPECT_EQ(r->body, *page);
    EXPECT_EQ(r->mime, "text/html");
    ASSERT_TRUE(r->policy.has_value());
  }
}

TEST_F(EmbeddedAssets, PagePolicyHasFiveDirectivesAndTheScriptHash) {
  std::optional<AssetResponse> r = serve_asset(config, "/");
  ASSERT_TRUE(r && r->policy);
  const std::string script = *config.assets.get("/app.js");
  EXPECT_EQ(*r->policy, "default-src 'self'; connect-src 'none'; img-src 'self' data:; style-src 'self'; script-src 'self' " +
                            script_hash_source(script));
}

// Assets other than the page carry no policy, and the script keeps its CRLF bytes. Its hash in the
// page policy is still taken over the LF form.
TEST_F(EmbeddedAssets, ScriptIsServedWithItsCrlfBytesAndNoPolicy) {
  for (const char* key : {"/app.js", "/style.css", "/logo.png"}) {
    SCOPED_TRACE(key);
    std::optional<AssetResponse> r = serve_asset(config, key);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->key, key);
    EXPECT_FALSE(r->policy.has_value());
  }
  const std::string script = serve_asset(config, "/app.js")->body;
  EXPECT_NE(script.find("\r\n"), std::string::npos);
  EXPECT_EQ(serve_asset(config, "/app.js")->mime, "text/javascript");
  // Bytes 1 to 3 of a PNG file read "PNG", after the signature's first byte.
  EXPECT_EQ(serve_asset(config, "/logo.png")->body.substr(1, 3), "PNG");
}

TEST_F(EmbeddedAssets, DefaultIconIs32By32Rgba) {
  EXPECT_EQ(config.default_icon.width, 32);
  EXPECT_EQ(config.default_icon.height, 32);
  // 32 × 32 pixels × 4 bytes each gives 4096.
  EXPECT_EQ(config.default_icon.rgba.size(), 4096u);
}

TEST(AssetTable, ExactKeysOnlyAndBrokenStreamsCountAsMissing) {
  // The test counts a stream that does not unpack as missing: get answers nothing, the same as for
  // an absent key.
  static const std::uint8_t kBroken[] = {0x1b, 0xff, 0x00};
  static const PackedAsset kTable[] = {{"/broken.js", kBroken}};
  AssetTable table(kTable, {}, {});
  EXPECT_FALSE(table.get("/broken.js").has_value());
  // Lookups are exact, so no leading slash is added.
  EXPECT_FALSE(table.get("broken.js").has_value());
  HostConfig config = build_config(table);
  // The table holds no page, so the fallback to "/index.html" also finds nothing.
  EXPECT_FALSE(serve_asset(config, "/broken.js").has_value());  // nor the fallbacks: nothing else exists
}

TEST(Config, WindowAndGrantAreTheCompiledInOnes) {
  HostConfig c = build_config(AssetTable{});
  EXPECT_EQ(c.identifier, "cn.morvek.vantrelix.receiver");
  EXPECT_EQ(c.version, "2.0.0");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Quorvane");
  EXPECT_EQ(c.window.width, 420);
  EXPECT_EQ(c.window.height, 600);
  EXPECT_FALSE(c.window.visible);
  EXPECT_FALSE(c.window.resizable);
  for (const char* op : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to"}) {
    EXPECT_TRUE(c.granted(op, "main")) << op;
    // The window label is compared case-sensitively.
    EXPECT_FALSE(c.granted(op, "Main")) << op;
  }
  // An operation outside the four event operations is refused, even for "main".
  EXPECT_FALSE(c.granted("plugin:window|close", "main"));
}

}  // namespace
}  // namespace quorvane
