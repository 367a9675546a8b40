/*
 * Switches and reads the login item through App's platform object; every state this file answers
 * comes from a fresh query of it.
 */
#include "core/login_item.h"

#include "platform/login_item.h"
#include "platform/tray.h"

namespace quorvane {

Result<bool> set_autostart(App& app, bool enabled) {
  Status switched = enabled ? app.login_item->enable() : app.login_item->disable();
  if (!switched) return fail(switched.error());
  // Read back rather than echoed, so the answer and the check mark show what the login item
  // reports.
  const bool state = autostart_enabled(app);
  if (app.tray_items && app.tray) app.tray->set_checked(app.tray_items->autostart, state);
  return state;
}

bool autostart_enabled(App& app) {
  Result<bool> state = app.login_item->query();
  return state.ok() && state.value();
}

bool autostart_is_enabled(App& app) { return autostart_enabled(app); }

}  // namespace quorvane
