#include "core/keys.h"

#include <cstdlib>

#include "platform/key_injector.h"

namespace quorvane {
namespace {

// macOS virtual key codes and the event flags each key brings.
namespace mac {
constexpr std::uint64_t kArrowFlags = 0xA00000;  // numeric pad + secondary function
constexpr std::uint64_t kHomeEndFlags = 0x800000;  // secondary function
const Key kUp{0x7E, KeyKind::Named, kArrowFlags};
const Key kDown{0x7D, KeyKind::Named, kArrowFlags};
const Key kLeft{0x7B, KeyKind::Named, kArrowFlags};
const Key kRight{0x7C, KeyKind::Named, kArrowFlags};
const Key kHome{0x73, KeyKind::Named, kHomeEndFlags};
const Key kEnd{0x77, KeyKind::Named, kHomeEndFlags};
const Key kEscape{0x35, KeyKind::Named, 0};
const Key kReturn{0x24, KeyKind::Named, 0};
const Key kP{'p', KeyKind::Character, 0};
// Left-hand modifiers: the generic flag plus the left device bit.
const Key kCommand{0x37, KeyKind::Modifier, 0x100008};
const Key kShift{0x38, KeyKind::Modifier, 0x20002};
const Key kOption{0x3A, KeyKind::Modifier, 0x80020};
}  // namespace mac

// X keysyms; the injector finds their keys in the current keymap.
namespace x11 {
const Key kUp{0xFF52};
const Key kDown{0xFF54};
const Key kLeft{0xFF51};
const Key kRight{0xFF53};
const Key kHome{0xFF50};
const Key kEnd{0xFF57};
const Key kEscape{0xFF1B};
const Key kF5{0xFFC2};
const Key kP{'p', KeyKind::Character};
const Key kShift{0xFFE1, KeyKind::Modifier};    // Shift_L
const Key kControl{0xFFE3, KeyKind::Modifier};  // Control_L, for Command
const Key kAlt{0xFFE9, KeyKind::Modifier};      // Alt_L, for Option
}  // namespace x11

// On Linux the presentation programs start the show with F5 and from the current slide with
// Shift+F5; elsewhere Command becomes Control and Option becomes Alt.
const std::vector<KeyCombo> kKeyCombos = {
    {"up", {{}, mac::kUp}, {{}, x11::kUp}},
    {"down", {{}, mac::kDown}, {{}, x11::kDown}},
    {"left", {{}, mac::kLeft}, {{}, x11::kLeft}},
    {"right", {{}, mac::kRight}, {{}, x11::kRight}},
    {"home", {{}, mac::kHome}, {{}, x11::kHome}},
    {"end", {{}, mac::kEnd}, {{}, x11::kEnd}},
    {"escape", {{}, mac::kEscape}, {{}, x11::kEscape}},
    {"f5", {{mac::kCommand, mac::kShift}, mac::kReturn}, {{}, x11::kF5}},
    {"play_current", {{mac::kCommand}, mac::kReturn}, {{x11::kShift}, x11::kF5}},
    {"keynote", {{mac::kCommand, mac::kOption}, mac::kP}, {{x11::kControl, x11::kAlt}, x11::kP}},
};

}  // namespace

const std::vector<KeyCombo>& key_combos() { return kKeyCombos; }

const KeyCombo* find_key_combo(std::string_view command) {
  for (const KeyCombo& combo : kKeyCombos) {
    if (combo.command == command) return &combo;
  }
  return nullptr;
}

namespace {

// A new injector, or the text of why none can be made: "NO_ACCESSIBILITY" when the process is
// not trusted, else the injector's own text.
Result<std::unique_ptr<KeyInjector>> make_injector(KeyInjectorFactory& injectors, const InjectorSettings& settings) {
  MadeInjector made = injectors.make(settings);
  if (std::holds_alternative<NotTrusted>(made)) return fail(std::string(kNoAccessibility));
  if (auto* error = std::get_if<Error>(&made)) return *error;
  return std::move(std::get<std::unique_ptr<KeyInjector>>(made));
}

// Makes an injector and presses the chord of command. Waiting out the settle time is left to
// the injector's drop at the end of this function, or, with wait false, to the caller.
PressedKey press(KeyInjectorFactory& injectors, const std::string& command, bool wait) {
  const KeyCombo* combo = find_key_combo(command);
  if (!combo) return {fail(std::string(kUnsupportedKey))};
  const KeyChord& chord = combo->chord(injectors.key_set());

  Result<std::unique_ptr<KeyInjector>> made = make_injector(injectors, InjectorSettings{});
  if (!made) return {fail(made.error())};
  std::unique_ptr<KeyInjector> injector = std::move(made).value();

  // A failed press returns at once; dropping the injector releases what went down.
  PressedKey pressed{Ok{}};
  for (const Key& modifier : chord.modifiers) {
    pressed.outcome = injector->key(modifier, KeyDirection::Press);
    if (!pressed.outcome) break;
  }
  if (pressed.outcome) {
    pressed.outcome = injector->key(chord.key, KeyDirection::Click);
    for (auto it = chord.modifiers.rbegin(); it != chord.modifiers.rend(); ++it) {
      (void)injector->key(*it, KeyDirection::Release);
    }
  }
  if (!wait) pressed.settle = injector->drop_without_waiting();
  return pressed;
}

}  // namespace

Status presentation_key(KeyInjectorFactory& injectors, const std::string& command) {
  return press(injectors, command, true).outcome;
}

PressedKey press_presentation_key(KeyInjectorFactory& injectors, const std::string& command) {
  return press(injectors, command, false);
}

bool input_permission(KeyInjectorFactory& injectors, bool prompt) {
  InjectorSettings settings;
  settings.prompt = prompt;
  return make_injector(injectors, settings).ok();
}

std::optional<std::string> input_problem(KeyInjectorFactory& injectors) {
  InjectorSettings settings;
  settings.prompt = false;
  Result<std::unique_ptr<KeyInjector>> made = make_injector(injectors, settings);
  if (made) return std::nullopt;
  return made.error();
}

std::string input_backend() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  return session && std::string_view(session) == "wayland" ? "wayland" : "native";
}

}  // namespace quorvane
