// The tray icon with its menu.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/result.h"

namespace quorvane {

struct TrayMenuEntry {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string id;  // empty for separators
  std::string label;
  bool enabled = true;
  bool checked = false;
};

// Events of the icon itself (not of its menu).
enum class TrayClick { LeftUp, Other };

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;

  using MenuHandler = std::function<void(const std::string& id)>;
  using ClickHandler = std::function<void(TrayClick)>;

  // Shows the icon with its tooltip and menu; the menu opens on a left click too.
  virtual Status build(const Icon& icon, const std::string& tooltip, const std::vector<TrayMenuEntry>& menu,
                       MenuHandler on_menu, ClickHandler on_click) = 0;

  // Changes of a built entry, by its id, and of the icon. Each answers false on failure.
  virtual bool set_label(const std::string& id, const std::string& label) = 0;
  virtual bool set_enabled(const std::string& id, bool enabled) = 0;
  virtual bool set_checked(const std::string& id, bool checked) = 0;
  virtual bool set_tooltip(const std::string& tooltip) = 0;
};

// The handles of the tray's status, receive and start-at-login entries, registered as
// application state once the tray is built.
struct TrayItems {
  std::string status;
  std::string listen;
  std::string autostart;
};

}  // namespace quorvane
