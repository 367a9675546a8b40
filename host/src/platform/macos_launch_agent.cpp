// The launch agent of macOS: a property list in ~/Library/LaunchAgents that the system reads
// at the next login. Plain file code, so it is built and tested on every platform.
#include <utility>

#include "platform/login_item_file.h"

namespace quorvane {

namespace {

// Character data that any text gives a well-formed document. A carriage return is written
// as a reference, since readers turn a literal one into a line feed.
std::string xml_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string property_list(const LoginItemSettings& s) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>" + xml_text(s.name) + "</string>\n"
         "  <key>AssociatedBundleIdentifiers</key>\n"
         "  <array/>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>" + xml_text(s.program) + "</string>\n"
         "    <string>" + xml_text(s.argument) + "</string>\n"
         "  </array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "</dict>\n"
         "</plist>\n";
}

}  // namespace

std::unique_ptr<LoginItemFacility> make_launch_agent(LoginItemSettings settings, HomeLookup home) {
  auto locate = [home = std::move(home)]() -> std::optional<LoginItemLocation> {
    std::optional<std::string> dir = home();
    if (!dir) return std::nullopt;
    return LoginItemLocation{std::filesystem::path(*dir) / "Library" / "LaunchAgents", {}};
  };
  std::string content = property_list(settings);
  return std::make_unique<LoginItemFile>(settings.program, settings.name + ".plist", std::move(content),
                                         std::move(locate));
}

}  // namespace quorvane
