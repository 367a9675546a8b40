// The asset server's path decoding: arbitrary bytes as the request path. Every request is answered,
// always with one of the embedded table's assets, its bytes unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/assets.h"
#include "core/config.h"

using namespace quorvane;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const HostConfig config = build_config(AssetTable::embedded());
  const std::string_view path(reinterpret_cast<const char*>(data), size);

  const std::optional<AssetResponse> answer = serve_asset(config, path);
  check(answer.has_value());
  const auto assets = config.assets.assets();
  check(std::any_of(assets.begin(), assets.end(), [&](const PackedAsset& a) { return a.key == answer->key; }));
  check(answer->body == config.assets.get(answer->key));
  check(answer->policy.has_value() == answer->key.ends_with(".html"));
  return 0;
}
