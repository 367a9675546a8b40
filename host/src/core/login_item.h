// Start at login: switching and reading the login item for the page, the tray and the test
// switches. The state lives only in the login item; nothing here keeps a copy.
#pragma once

#include "core/app.h"
#include "core/result.h"

namespace quorvane {

// Switches the login item on or off and answers the state that results, also setting the
// tray's start-at-login check mark when the tray is built. A failed switch answers its text.
Result<bool> set_autostart(App& app, bool enabled);

// The login item's state; any failure reads as off. The first is the page's command,
// the second the tray's query.
bool autostart_enabled(App& app);
bool autostart_is_enabled(App& app);

}  // namespace quorvane
