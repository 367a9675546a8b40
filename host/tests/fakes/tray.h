// A tray that keeps what was built and changed, and can be told to fail.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/tray.h"

namespace quorvane::fakes {

class FakeTray : public TrayFacility {
 public:
  bool fail_changes = false;  // every change answers false (and is still recorded)
  Status build_result = Ok{};

  bool built = false;
  Icon icon;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  MenuHandler on_menu;
  ClickHandler on_click;

  // Every change, in order, as "<operation> <id> <value>".
  std::vector<std::string> changes;
  std::map<std::string, bool> checked;  // marks of the check items, as built and changed

  Status build(const Icon& i, const std::string& t, const std::vector<TrayMenuEntry>& m, MenuHandler menu_handler,
               ClickHandler click_handler) override {
    if (!build_result) return build_result;
    built = true;
    icon = i;
    tooltip = t;
    menu = m;
    on_menu = std::move(menu_handler);
    on_click = std::move(click_handler);
    for (const TrayMenuEntry& e : m) {
      if (e.kind == TrayMenuEntry::Kind::Check) checked[e.id] = e.checked;
    }
    return Ok{};
  }

  // The user chooses an entry: a check item's mark flips first, as a real menu does, then
  // the menu handler runs.
  void choose(const std::string& id) {
    if (checked.count(id)) checked[id] = !checked[id];
    on_menu(id);
  }
  void click(TrayClick c) { on_click(c); }

  bool set_label(const std::string& id, const std::string& label) override {
    changes.push_back("label " + id + " " + label);
    return !fail_changes;
  }
  bool set_enabled(const std::string& id, bool enabled) override {
    changes.push_back("enabled " + id + " " + (enabled ? "true" : "false"));
    return !fail_changes;
  }
  bool set_checked(const std::string& id, bool value) override {
    changes.push_back("checked " + id + " " + (value ? "true" : "false"));
    checked[id] = value;
    return !fail_changes;
  }
  bool set_tooltip(const std::string& t) override {
    changes.push_back("tooltip " + t);
    tooltip = t;
    return !fail_changes;
  }
};

}  // namespace quorvane::fakes
