// The login item: a per-user entry that starts the receiver when the user logs in.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/files.h"
#include "core/result.h"

namespace quorvane {

class LoginItemFacility {
 public:
  virtual ~LoginItemFacility() = default;

  // Writes the entry; it takes effect at the next login.
  virtual Status enable() = 0;
  // Removes the entry; succeeds when there is none.
  virtual Status disable() = 0;
  // Whether the entry exists.
  virtual Result<bool> query() = 0;
};

// Fixed once at start-up.
struct LoginItemSettings {
  std::string name;      // the item name, also the entry's file name without its extension
  std::string program;   // canonical path of the executable to start
  std::string argument;  // the one extra argument it is started with
};

// The user's home directory, or nothing when there is none.
using HomeLookup = std::function<std::optional<std::string>()>;

// An XDG autostart desktop entry, "<name>.desktop" in $XDG_CONFIG_HOME/autostart
// (~/.config/autostart by default). What the receiver uses on Linux.
std::unique_ptr<LoginItemFacility> make_xdg_autostart(LoginItemSettings settings,
                                                      HomeLookup home = user_home_directory);

// A launch agent, "<name>.plist" in ~/Library/LaunchAgents. What the receiver uses on macOS.
std::unique_ptr<LoginItemFacility> make_launch_agent(LoginItemSettings settings,
                                                     HomeLookup home = user_home_directory);

// The running executable's path, absolute with every symbolic link resolved.
Result<std::string> canonical_executable_path();

}  // namespace quorvane
