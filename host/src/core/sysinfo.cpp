/*
 * Builds the page's system information and starts the platform's opener for links. The computer
 * name is taken from the profile's sources in order, each answer converted with utf8_lossy and
 * trimmed of Unicode white space, then from the COMPUTERNAME and HOSTNAME variables, and is cut to
 * 64 code points. Every platform difference lives in the two static PlatformProfile values, and
 * this_platform picks one when the program is compiled. The App overloads hand app.args,
 * app.system and this_platform to the overloads that take them as parameters.
 */
#include "core/sysinfo.h"

#include <algorithm>

#include "core/config.h"
#include "core/text.h"
#include "platform/system.h"

namespace quorvane {

namespace {

// Counted in decoded code points by first_code_points, not bytes: a name of 64 two-byte letters
// keeps all 128 bytes.
constexpr std::size_t kMaxNameLength = 64;  // code points
// Read when no platform source gives a name, in this order.
const char* const kNameVariables[] = {"COMPUTERNAME", "HOSTNAME"};

// Visitor for std::visit: it inherits each lambda and its call operator, so one object handles
// every alternative of NameSource; the deduction guide below lets the braces deduce the lambda
// types.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// One decoded character: its scalar value and how many bytes of the text it took.
struct CodePoint {
  char32_t value;
  std::size_t size;
};

// The code point at text[i]; text is valid UTF-8.
CodePoint decode(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  // The lead byte gives the length: below 0xE0 two bytes, below 0xF0 three, otherwise four. There
  // is no bounds check, so the caller must pass whole, valid sequences.
  const std::size_t size = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // Keeps the lead's payload bits (0x1F for two bytes, 0x0F for three, 0x07 for four). Example:
  // "é" is C3 A9, so 0xC3 & 0x1F = 0x03, then (0x03 << 6) | (0xA9 & 0x3F) = 0xE9.
  char32_t value = lead & (0x7F >> size);
  for (std::size_t k = 1; k < size; ++k) value = (value << 6) | (byte(k) & 0x3F);
  return {value, size};
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Both ends of valid UTF-8 text without white space.
std::string trim_white_space(std::string_view text) {
  // begin starts past the end and end at zero, so text with no non-space character, empty text
  // included, leaves begin >= end and gives an empty string. Example: two spaces, "box" and a
  // newline give begin 2, end 5 and "box".
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = decode(text, i);
    if (!is_white_space(c.value)) {
      begin = std::min(begin, i);
      end = i + c.size;
    }
    i += c.size;
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

// Cuts after count code points, so a multibyte character is never split, and shorter text comes
// back whole. This needs valid UTF-8, which holds because untrimmed_computer_name only returns
// text passed through utf8_lossy or checked by is_utf8.
std::string first_code_points(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += decode(text, i).size;
  return std::string(text.substr(0, i));
}

// A value as a shell-style assignment file writes it: in double quotes with backslash
// escapes, in single quotes as it is, or bare.
std::string unquote(std::string_view value) {
  // Spaces, tabs and carriage returns around the value are dropped first, so a value on a CRLF
  // line still unquotes.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  // Anything not wrapped in a matching pair of quotes comes back as it is, quote characters
  // included; a lone quote is shorter than two and is kept.
  if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') || value.back() != value.front()) {
    return std::string(value);
  }
  const bool escapes = value.front() == '"';
  value = value.substr(1, value.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Inside double quotes a backslash is dropped and the byte after it is kept as written, so a
    // backslash-quote pair yields a quote; a final backslash stays. Single-quoted values keep
    // their backslashes.
    if (escapes && value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

// The value of the last line "key=value" of the text.
std::optional<std::string> assignment_value(std::string_view text, const std::string& key) {
  // Every line is scanned and each match overwrites found, so the last assignment wins; with no
  // match the result is nullopt.
  std::optional<std::string> found;
  while (!text.empty()) {
    // A last line without a newline runs to the end of the text; remove_prefix then empties the
    // text and ends the loop.
    const std::size_t eol = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(std::min(eol + 1, text.size()));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The key must begin the line after any spaces and tabs and be followed directly by '=': "KEY
    // = v" does not match, while "KEY=" matches with an empty value.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      found = unquote(line.substr(key.size() + 1));
    }
  }
  return found;
}

// Each source yields raw text or nullopt: the utility's output, the file's assignment value
// (nullopt when the file cannot be read or lacks the key), or the kernel host name.
std::optional<std::string> read_source(SystemServices& system, const NameSource& source) {
  return std::visit(Overloaded{
                        [&](const NameFromUtility& s) { return system.run_utility(s.command); },
                        [&](const NameFromFile& s) -> std::optional<std::string> {
                          std::optional<std::string> text = system.read_file(s.path);
                          return text ? assignment_value(*text, s.key) : std::nullopt;
                        },
                        [&](const NameFromHostName&) { return system.host_name(); },
                    },
                    source);
}

// A source counts only when its text is non-empty after conversion and trimming; otherwise the
// next is tried. Example: a utility that prints only a newline trims to empty and falls through to
// the file.
std::string untrimmed_computer_name(SystemServices& system, const PlatformProfile& platform) {
  for (const NameSource& source : platform.name_sources) {
    if (std::optional<std::string> raw = read_source(system, source)) {
      std::string name = trim_white_space(utf8_lossy(*raw));
      if (!name.empty()) return name;
    }
  }
  // An environment value is taken only when it is already valid UTF-8; an invalid one is skipped
  // and the next variable is tried.
  for (const char* variable : kNameVariables) {
    std::optional<std::string> value = system.env(variable);
    if (value && is_utf8(*value)) return *value;  // set counts, empty included; never trimmed
  }
  // With no source and no variable set, computer_name yields the empty string.
  return "";
}

Json open_link(SystemServices& system, const PlatformProfile& platform, const std::string& link) {
  system.start({platform.opener, link});  // whether it started is nobody's concern
  // Always null, so the page's call succeeds even when the opener could not be started.
  return nullptr;
}

}  // namespace

// Built on the first call; the returned reference stays valid for the rest of the run.
const PlatformProfile& macos_profile() {
  static const PlatformProfile profile{
      "macos",
      {NameFromUtility{{"/usr/sbin/scutil", "--get", "ComputerName"}}},
      "/usr/bin/open",
      "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
  };
  return profile;
}

// The pretty host name, from systemd's host name service or, when that cannot answer,
// from the file it keeps; then the kernel's host name. Linux has no Accessibility pane.
const PlatformProfile& linux_profile() {
  // Fields follow PlatformProfile's order: os, name sources, opener, and no accessibility link.
  static const PlatformProfile profile{
      "linux",
      {NameFromUtility{{"hostnamectl", "--pretty"}}, NameFromFile{"/etc/machine-info", "PRETTY_HOSTNAME"},
       NameFromHostName{}},
      "xdg-open",
      std::nullopt,
  };
  return profile;
}

// Chosen at compile time: every build without __APPLE__ gets the Linux profile.
const PlatformProfile& this_platform() {
#ifdef __APPLE__
  return macos_profile();
#else
  return linux_profile();
#endif
}

std::string computer_name(SystemServices& system, const PlatformProfile& platform) {
  return first_code_points(untrimmed_computer_name(system, platform), kMaxNameLength);
}

Json system_info(const std::vector<std::string>& args, SystemServices& system, const PlatformProfile& platform) {
  // Only an argument exactly equal to kAutostartArg counts; a longer argument that starts with it
  // does not.
  const bool autostarted = std::find(args.begin(), args.end(), app_info::kAutostartArg) != args.end();
  return Json{
      {"autostarted", autostarted},
      {"hostname", computer_name(system, platform)},
      {"os", platform.os},
      {"version", app_info::kVersion},
  };
}

// Uses the App's arguments and services with the profile compiled for this system.
Json system_info(App& app) { return system_info(app.args, *app.system, this_platform()); }

Json open_site(SystemServices& system, const PlatformProfile& platform) {
  return open_link(system, platform, std::string(app_info::kSiteUrl));
}

Json open_site(App& app) { return open_site(*app.system, this_platform()); }

Json open_accessibility_settings(SystemServices& system, const PlatformProfile& platform) {
  // Where the profile has no link, as on Linux, nothing is started and the answer is still null.
  if (platform.accessibility_link) open_link(system, platform, *platform.accessibility_link);
  return nullptr;
}

Json open_accessibility_settings(App& app) { return open_accessibility_settings(*app.system, this_platform()); }

}  // namespace quorvane
