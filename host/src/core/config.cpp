#include "core/config.h"

#include <utility>

namespace quorvane {

namespace {

// The shell's own facilities that the page may use, and for which window.
const char* const kGrantedEventOperations[] = {
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
};

// The page may connect to nothing: the script bridge is a message channel of the web view,
// not an address the page could fetch from.
constexpr std::string_view kConfiguredPolicy =
    "default-src 'self'; connect-src 'none'; img-src 'self' data:; style-src 'self'";

WindowConfig main_window() {
  WindowConfig w;
  w.label = std::string(app_info::kMainWindow);
  w.title = std::string(app_info::kProductName);
  w.page = "index.html";
  w.width = 420;
  w.height = 600;
  w.centered = true;
  w.resizable = false;
  w.maximizable = false;
  w.visible = false;
  return w;
}

}  // namespace

bool HostConfig::granted(std::string_view command, std::string_view window_label) const {
  for (const Grant& g : grants) {
    if (g.command == command && g.window == window_label) return true;
  }
  return false;
}

HostConfig build_config(AssetTable assets) {
  HostConfig c;
  c.product_name = std::string(app_info::kProductName);
  c.version = std::string(app_info::kVersion);
  c.package_version = SemVer{2, 0, 0};
  c.identifier = std::string(app_info::kIdentifier);
  c.window = main_window();
  c.policy = std::string(kConfiguredPolicy);
  c.global_script_object = true;
  for (const char* op : kGrantedEventOperations) c.grants.push_back({op, c.window.label});
  const AssetTable::IconPixels& icon = assets.icon();
  c.default_icon = Icon{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
  c.service_base = std::string(app_info::kServiceBase);
  c.site_url = std::string(app_info::kSiteUrl);
  c.assets = std::move(assets);
  return c;
}

}  // namespace quorvane
