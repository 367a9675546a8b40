// System information for the page (`system_info`) and the two outside openers (`open_site`,
// `open_accessibility_settings`). Each platform's sources, programs and links are data in
// a PlatformProfile; the rules that use them are the same everywhere.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/app.h"
#include "core/json.h"

namespace quorvane {

class SystemServices;

// Places where a platform keeps the computer's name, tried in order.
struct NameFromUtility {
  std::vector<std::string> command;  // prints the name on its standard output
};
struct NameFromFile {
  std::string path;  // lines of KEY=value, the value possibly quoted as in a shell
  std::string key;
};
struct NameFromHostName {};
using NameSource = std::variant<NameFromUtility, NameFromFile, NameFromHostName>;

struct PlatformProfile {
  std::string os;                               // the `os` of SystemInfo
  std::vector<NameSource> name_sources;
  std::string opener;                           // opens a link with the user's default handler
  std::optional<std::string> accessibility_link;  // none where the system has no such pane
};

const PlatformProfile& macos_profile();
const PlatformProfile& linux_profile();
// The profile of the system this program was built for.
const PlatformProfile& this_platform();

// The computer's name as the user set it: the platform's sources, then the environment's
// COMPUTERNAME and HOSTNAME, at most 64 characters; empty when there is none.
std::string computer_name(SystemServices& system, const PlatformProfile& platform);

// {autostarted, hostname, os, version}. Never fails.
Json system_info(const std::vector<std::string>& args, SystemServices& system, const PlatformProfile& platform);
Json system_info(App& app);

// Start the platform's opener without waiting and answer null, whether or not it started.
Json open_site(SystemServices& system, const PlatformProfile& platform);
Json open_site(App& app);
Json open_accessibility_settings(SystemServices& system, const PlatformProfile& platform);
Json open_accessibility_settings(App& app);

}  // namespace quorvane
