// The tray icon on Linux: an Ayatana AppIndicator (a StatusNotifier item with its menu exported
// over D-Bus), which falls back to an XEmbed tray icon when no StatusNotifier host runs.
// Everything runs on the GTK main thread.
#pragma once

#include <memory>
#include <string>

#include "platform/tray.h"

namespace quorvane {

class AppIndicatorTray : public TrayFacility {
 public:
  // id: the item's id on the bus, which desktop panels know the application by.
  explicit AppIndicatorTray(std::string id);
  ~AppIndicatorTray() override;

  Status build(const Icon& icon, const std::string& tooltip, const std::vector<TrayMenuEntry>& menu,
               MenuHandler on_menu, ClickHandler on_click) override;
  bool set_label(const std::string& id, const std::string& label) override;
  bool set_enabled(const std::string& id, bool enabled) override;
  bool set_checked(const std::string& id, bool checked) override;
  bool set_tooltip(const std::string& tooltip) override;

  // Removes the icon's folder at once, touching nothing of GTK or the bus: for an end where
  // nothing else can run any more (the display is gone).
  void remove_icon_folder();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane
