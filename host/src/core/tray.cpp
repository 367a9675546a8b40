#include "core/tray.h"

#include <vector>

#include "core/config.h"
#include "core/lifecycle.h"
#include "core/login_item.h"
#include "platform/shell.h"

namespace quorvane {

namespace {

// The entries the page's reports and the login item change later.
const TrayItems kItems{"status", "listen", "autostart"};

const char* const kListenStart = "开始接收";
const char* const kListenPause = "暂停接收";
const char* const kToggleListenEvent = "tray-toggle-listen";
// What the page shows while its receive loop waits to retry; without a page the receiver
// waits in the same way, for the page to be loaded again.
const char* const kWithoutPage = "正在重连";

// The menu, top to bottom; only the start-at-login mark depends on the moment it is built.
std::vector<TrayMenuEntry> tray_menu(bool autostart_on) {
  using Kind = TrayMenuEntry::Kind;
  return {
      {Kind::Item, kItems.status, "未登录", false, false},
      {Kind::Separator, "", "", true, false},
      {Kind::Item, "open", "打开主窗口", true, false},
      {Kind::Item, kItems.listen, kListenStart, false, false},
      {Kind::Check, kItems.autostart, "开机自动启动", true, autostart_on},
      {Kind::Separator, "", "", true, false},
      {Kind::Item, "quit", "退出", true, false},
  };
}

std::string tooltip_with(const std::string& text) {
  return std::string(app_info::kProductName) + " \u00B7 " + text;
}

void toggle_autostart(App& app) {
  const bool before = autostart_is_enabled(app);
  // On success set_autostart has already put the mark on the resulting state.
  if (!set_autostart(app, !before) && app.tray_items) app.tray->set_checked(app.tray_items->autostart, before);
}

}  // namespace

Status build_tray(App& app) {
  const Icon& icon = app.config->default_icon;
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba.empty()) return fail("bundle icon");

  const std::vector<TrayMenuEntry> menu = tray_menu(autostart_is_enabled(app));
  Status built = app.tray->build(
      icon, std::string(app_info::kProductName), menu,
      [&app](const std::string& id) { handle_menu_event(app, id); },
      [&app](TrayClick click) { handle_tray_click(app, click); });
  if (!built) return built;

  app.tray_items = std::make_shared<TrayItems>(kItems);
  return Ok{};
}

void handle_menu_event(App& app, const std::string& id) {
  if (id == "open") {
    show_window(*app.shell);
  } else if (id == kItems.listen) {
    app.shell->emit(kToggleListenEvent, nullptr);
  } else if (id == kItems.autostart) {
    toggle_autostart(app);
  } else if (id == "quit") {
    app.shell->request_exit(0);
  }
}

void handle_tray_click(App& app, TrayClick click) {
  if (click == TrayClick::LeftUp) show_window(*app.shell);
}

void tray_state(App& app, const std::string& text, bool logged_in, bool listening) {
  if (!app.tray_items) return;
  const TrayItems& items = *app.tray_items;
  app.tray->set_label(items.status, text);
  app.tray->set_label(items.listen, listening ? kListenPause : kListenStart);
  app.tray->set_enabled(items.listen, logged_in);
  app.tray->set_tooltip(tooltip_with(text));
}

void tray_without_page(App& app) { tray_state(app, kWithoutPage, false, false); }

}  // namespace quorvane
