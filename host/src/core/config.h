// The compiled-in application configuration. Nothing at run time changes any of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets.h"
#include "core/build_settings.h"

namespace quorvane {

namespace app_info {
inline constexpr std::string_view kProductName = "Quorvane";
inline constexpr std::string_view kVersion = "2.0.0";
inline constexpr std::string_view kIdentifier = "cn.morvek.vantrelix.receiver";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kAutostartArg = "--autostart";
inline constexpr std::string_view kServiceBase = build::kServiceBase;
inline constexpr std::string_view kSiteUrl = build::kSiteUrl;
}  // namespace app_info

struct SemVer {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;  // asset path of the page the window loads
  int width = 0;     // inner size, logical pixels
  int height = 0;
  bool centered = false;
  bool resizable = true;
  bool maximizable = true;
  bool visible = true;
};

// One operation of the shell's own facilities granted to the page, for one window.
struct Grant {
  std::string command;  // full identifier, e.g. "plugin:event|listen"
  std::string window;   // the window label it holds for, matched exactly
};

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, rows top to bottom
};

struct HostConfig {
  std::string product_name;
  std::string version;
  SemVer package_version;
  std::string identifier;
  WindowConfig window;
  std::string policy;  // the configured content-security policy, without script-src
  bool global_script_object = false;
  std::vector<Grant> grants;
  Icon default_icon;
  std::string service_base;
  std::string site_url;
  AssetTable assets;

  bool granted(std::string_view command, std::string_view window_label) const;
};

// Builds the whole configuration from the embedded asset table. Touches no file,
// environment or network.
HostConfig build_config(AssetTable assets);

}  // namespace quorvane
