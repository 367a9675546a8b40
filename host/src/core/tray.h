// The tray: its menu, its handlers and the page's status report (`tray_state`).
#pragma once

#include <string>

#include "core/app.h"
#include "core/result.h"
#include "platform/tray.h"

namespace quorvane {

// Builds the tray icon with its menu and registers TrayItems. Fails with the tray's error,
// or with "bundle icon" when the configuration has no default window icon.
Status build_tray(App& app);

// The tray's menu handler: the chosen entry, told apart by its id.
void handle_menu_event(App& app, const std::string& id);

// The tray icon's own events: a released left click shows the window.
void handle_tray_click(App& app, TrayClick click);

// The page's status report: the status label, the receive entry and the tooltip. Never
// fails; does nothing before the tray is built.
void tray_state(App& app, const std::string& text, bool logged_in, bool listening);

// The page's web process has ended: until the page runs again and reports, nothing is
// received, and the tray says so ("正在重连") with its receive entry disabled.
void tray_without_page(App& app);

}  // namespace quorvane
