// The slide keys: the key-command strings the page sends, the keys each one presses on
// every platform, and the commands that press them, test the permission to and tell why not.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quorvane {

class KeyInjectorFactory;

enum class KeyKind {
  Named,      // a key with a fixed code
  Modifier,   // a key held while another is clicked
  Character,  // the key that types `code` (a character) in the current keyboard layout
};

struct Key {
  std::uint32_t code = 0;  // macOS virtual key code, X keysym, or the character of a character key
  KeyKind kind = KeyKind::Named;
  // macOS event flags. A modifier's flags are carried by every event while it is held; the
  // flags of any other key are added to that key's own events only.
  std::uint64_t flags = 0;

  friend bool operator==(const Key&, const Key&) = default;
};

// One key clicked while modifiers are held: pressed in order, released in reverse.
struct KeyChord {
  std::vector<Key> modifiers;
  Key key;
};

// The platforms whose keys the table knows.
enum class KeySet { Mac, X11 };

// One row of the key table: a key-command string and its keys on each platform.
struct KeyCombo {
  std::string command;
  KeyChord mac;
  KeyChord x11;

  const KeyChord& chord(KeySet set) const { return set == KeySet::Mac ? mac : x11; }
};

const std::vector<KeyCombo>& key_combos();

// The row whose command equals `command` byte for byte, or null.
const KeyCombo* find_key_combo(std::string_view command);

inline constexpr std::string_view kUnsupportedKey = "不支持的演示按键";
inline constexpr std::string_view kNoAccessibility = "NO_ACCESSIBILITY";

// Presses the chord of one key-command string into the focused window; returns once the
// events have settled.
Status presentation_key(KeyInjectorFactory& injectors, const std::string& command);

// The outcome of a key press, and the settle time of its events still to pass before the
// outcome may be reported.
struct PressedKey {
  Status outcome;
  std::chrono::nanoseconds settle{0};
};

// presentation_key for a thread that must not block: the same events, with the settle time
// handed to the caller.
PressedKey press_presentation_key(KeyInjectorFactory& injectors, const std::string& command);

// Whether an injector can be made; with `prompt` the system may ask the user for the permission.
bool input_permission(KeyInjectorFactory& injectors, bool prompt);

// Why no injector can be made, in the text presentation_key then fails with; nothing when one
// can. Asks the user for nothing.
std::optional<std::string> input_problem(KeyInjectorFactory& injectors);

// "wayland" on a Wayland session, where injected keys cannot reach native windows; else "native".
std::string input_backend();

}  // namespace quorvane
