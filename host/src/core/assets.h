// The embedded page: each file of src/ packed as one brotli stream, looked up by exact key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

struct PackedAsset {
  std::string_view key;  // "/" + path relative to src/
  std::span<const std::uint8_t> packed;
};

struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> sources;
};

class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::span<const PackedAsset> assets, std::span<const std::string_view> script_hashes,
             std::span<const PageHashes> page_hashes)
      : assets_(assets), script_hashes_(script_hashes), page_hashes_(page_hashes) {}

  // The default window icon, packed beside the page: 8-bit RGBA, straight alpha, rows top down.
  struct IconPixels {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;
  };
  AssetTable with_icon(IconPixels icon) const {
    AssetTable t = *this;
    t.icon_ = icon;
    return t;
  }
  const IconPixels& icon() const { return icon_; }

  // The table generated from src/ when the program was built.
  static AssetTable embedded();

  // The unpacked bytes of the asset whose key equals key exactly. Unpacks on every call;
  // a stream that fails to unpack counts as missing.
  std::optional<std::string> get(std::string_view key) const;

  // The script hash sources, then the page hash sources of key.
  std::vector<std::string> hashes(std::string_view key) const;

  std::span<const PackedAsset> assets() const { return assets_; }

 private:
  std::span<const PackedAsset> assets_;
  std::span<const std::string_view> script_hashes_;
  std::span<const PageHashes> page_hashes_;
  IconPixels icon_;
};

// "'sha256-" + Base64(SHA-256(script with CRLF -> LF)) + "'".
std::string script_hash_source(std::string_view script);

// What the asset server answers for one request of the web view.
struct AssetResponse {
  std::string key;
  std::string body;
  std::string mime;
  std::optional<std::string> policy;  // the Content-Security-Policy header, on pages only
};

// Serves a request path ("/", "/index.html", "/app.js", ...) from the table.
struct HostConfig;
std::optional<AssetResponse> serve_asset(const HostConfig& config, std::string_view request_path);

// The page's policy: the configured directives with script-src (and style-src) completed
// by the given hash sources.
std::string compose_policy(std::string_view configured, const std::vector<std::string>& script_hashes,
                           const std::vector<std::string>& style_hashes);

}  // namespace quorvane
