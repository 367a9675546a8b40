/*
 * Tests the tray wiring: build_tray, tray_state and handle_menu_event, with a fake tray and shell
 * and the real XDG autostart login item writing into a temporary home. Each test builds an App
 * that points at the fixture's config, shell, tray and login item, so the code under test reaches
 * every side effect through those pointers. The fakes record each call as text (shell.calls,
 * shell.events, tray.changes), and the tests compare those records. Menu choices and clicks go
 * through the fake tray's stored handlers, as the real icon would deliver them.
 */
#include "core/tray.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/config.h"
#include "fakes/shell.h"
#include "fakes/tray.h"
#include "scoped_env.h"
#include "platform/login_item.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using Kind = TrayMenuEntry::Kind;

const HostConfig& real_config() {
  // Built once per process; each test copies it in SetUp, so a test that alters
  // config.default_icon leaves the others untouched.
  static const HostConfig config = build_config(AssetTable::embedded());
  return config;
}


// The tray against a fake tray and shell, with the real login item in a home of its own.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the directory actually
    // created.
    char pattern[] = "/tmp/qv-tray-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    fs::create_directories(root / "home");
    program = root / "quorvane";
    // The login item needs an existing program to point at; removing this file is how one test
    // makes enabling fail.
    std::ofstream(program) << "#!/bin/sh\n";
    entry = root / "home/.config/autostart/Quorvane.desktop";
    // The entry path is where the facility writes inside the temporary home, because
    // XDG_CONFIG_HOME is unset.
    login_item = make_login_item(program);

    config = real_config();
    app.config = &config;
    app.shell = &shell;
    app.tray = &tray;
    app.login_item = login_item.get();
  }
  void TearDown() override { fs::remove_all(root); }

  std::unique_ptr<LoginItemFacility> make_login_item(const fs::path& prog) {
    return make_xdg_autostart({"Quorvane", prog.string(), "--autostart"},
                              [h = root / "home"]() -> std::optional<std::string> { return h.string(); });
  }

  void build() {
    Status built = build_tray(app);
    ASSERT_TRUE(built.ok()) << built.error();
    // Clears the changes made while building, so each test sees only the changes that its own
    // steps cause.
    tray.changes.clear();
  }

  // Nothing happened to the shell, the tray or the login item.
  void expect_untouched() {
    EXPECT_TRUE(shell.calls.empty());
    EXPECT_TRUE(shell.events.empty());
    EXPECT_FALSE(shell.exit_status.has_value());
    EXPECT_TRUE(tray.changes.empty());
    EXPECT_FALSE(fs::exists(entry));
  }

  fs::path root, program, entry;
  std::unique_ptr<LoginItemFacility> login_item;
  HostConfig config;
  fakes::FakeShell shell;
  fakes::FakeTray tray;
  App app;
  // As a member it is set before SetUp runs and restored only after TearDown.
  ScopedEnv no_config_home{"XDG_CONFIG_HOME", std::nullopt};  // the entry then goes into $HOME/.config
};

TEST_F(TrayTest, BuildsTheIconAndTheMenuInOrderWithTheLoginItemsMark) {
  // Both passes share one temporary home, so the entry enabled in the second pass is the one
  // build_tray must read back.
  for (bool autostart_on : {false, true}) {
    SCOPED_TRACE(autostart_on ? "login item on" : "login item off");
    if (autostart_on) {
      ASSERT_TRUE(login_item->enable().ok());
    }
    // A fresh fake tray and cleared item ids make the second build start from nothing.
    tray = fakes::FakeTray();
    app.tray_items.reset();

    ASSERT_TRUE(build_tray(app).ok());
    ASSERT_TRUE(tray.built);
    const std::vector<TrayMenuEntry>& m = tray.menu;
    ASSERT_EQ(m.size(), 7u);
    struct Expected {
      Kind kind;
      const char* id;
      const char* label;
      bool enabled;
      bool checked;
    };
    const Expected expected[] = {
        {Kind::Item, "status", "未登录", false, false},   {Kind::Separator, "", "", true, false},
        {Kind::Item, "open", "打开主窗口", true, false},  {Kind::Item, "listen", "开始接收", false, false},
        {Kind::Check, "autostart", "开机自动启动", true, autostart_on}, {Kind::Separator, "", "", true, false},
        {Kind::Item, "quit", "退出", true, false},
    };
    for (size_t i = 0; i < m.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(m[i].kind, expected[i].kind);
      EXPECT_EQ(m[i].id, expected[i].id);
      // Separators are checked only for kind and id, since they carry no label or state.
      if (m[i].kind == Kind::Separator) continue;
      EXPECT_EQ(m[i].label, expected[i].label);
      EXPECT_EQ(m[i].enabled, expected[i].enabled);
      EXPECT_EQ(m[i].checked, expected[i].checked);
    }
    EXPECT_EQ(tray.tooltip, "Quorvane");
    EXPECT_EQ(tray.icon.width, 32);
    EXPECT_EQ(tray.icon.height, 32);
    // The icon is the config's default icon, passed through unchanged.
    EXPECT_EQ(tray.icon.rgba, config.default_icon.rgba);
    EXPECT_TRUE(tray.changes.empty());

    // build_tray records the ids that tray_state and the menu handler later update.
    ASSERT_TRUE(app.tray_items);
    EXPECT_EQ(app.tray_items->status, "status");
    EXPECT_EQ(app.tray_items->listen, "listen");
    EXPECT_EQ(app.tray_items->autostart, "autostart");
  }
}

TEST_F(TrayTest, AFailedBuildReturnsItsErrorAndRegistersNothing) {
  tray.build_result = fail("tray broke");
  Status built = build_tray(app);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "tray broke");
  EXPECT_FALSE(app.tray_items);

  tray.build_result = Ok{};
  // Missing pixels, an empty pixel list and a zero width each fail with "bundle icon" before the
  // tray is asked to build.
  for (Icon none : {Icon{}, Icon{32, 32, {}}, Icon{0, 32, config.default_icon.rgba}}) {
    config.default_icon = none;
    built = build_tray(app);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), "bundle icon");
    EXPECT_FALSE(tray.built);
    EXPECT_FALSE(app.tray_items);
  }
}

TEST_F(TrayTest, StateReportsSetTheLabelsTheReceiveEntryAndTheTooltip) {
  build();
  struct Case {
    const char* text;
    bool logged_in;
    bool listening;
    std::vector<std::string> changes;
  };
  // Each report gives four changes in this order. The receive entry is enabled only when logged in
  // and reads 暂停接收 only while listening, and the tooltip joins the product name and the text.
  const Case cases[] = {
      {"正在接收", true, true,
       {"label status 正在接收", "label listen 暂停接收", "enabled listen true", "tooltip Quorvane \xC2\xB7 正在接收"}},
      {"未登录", false, false,
       {"label status 未登录", "label listen 开始接收", "enabled listen false", "tooltip Quorvane \xC2\xB7 未登录"}},
      {"已暂停", true, false,
       {"label status 已暂停", "label listen 开始接收", "enabled listen true", "tooltip Quorvane \xC2\xB7 已暂停"}},
      {"", false, false, {"label status ", "label listen 开始接收", "enabled listen false", "tooltip Quorvane \xC2\xB7 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tray.changes.clear();
    tray_state(app, c.text, c.logged_in, c.listening);
    EXPECT_EQ(tray.changes, c.changes);
  }
  // After the empty-text case the tooltip ends in the separator with nothing after it.
  EXPECT_EQ(tray.tooltip, "Quorvane \xC2\xB7 ");  // ends in the blank
}

TEST_F(TrayTest, StateReportsGoOnPastFailedStepsAndDoNothingBeforeTheTrayExists) {
  // Before build_tray has run there are no item ids, so the report changes nothing.
  tray_state(app, "正在接收", true, true);
  EXPECT_TRUE(tray.changes.empty());
  EXPECT_TRUE(tray.tooltip.empty());

  build();
  // Every change now reports failure, yet all four are still attempted.
  tray.fail_changes = true;
  tray_state(app, "正在接收", true, true);
  EXPECT_EQ(tray.changes, (std::vector<std::string>{"label status 正在接收", "label listen 暂停接收",
                                                    "enabled listen true", "tooltip Quorvane \xC2\xB7 正在接收"}));
}

TEST_F(TrayTest, MenuEntriesOpenToggleReceivingAndQuit) {
  build();
  tray.choose("open");
  // Opening brings the window back in this order and makes the app a regular one again.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"unminimize", "show", "focus", "regular"}));

  shell.calls.clear();
  tray.choose("listen");
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].first, "tray-toggle-listen");
  // The receive entry only emits an event with a null payload, leaving the decision to whoever
  // handles it.
  EXPECT_TRUE(shell.events[0].second.is_null());
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_FALSE(shell.exit_status);

  shell.events.clear();
  tray.choose("quit");
  EXPECT_EQ(shell.exit_status, 0);
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_TRUE(shell.events.empty());
}

TEST_F(TrayTest, StatusAndUnknownIdsDoNothing) {
  build();
  // Near misses differ in case, in a trailing space or by being empty; none may act.
  for (const char* id : {"status", "", "Open", "quit ", "main"}) {
    SCOPED_TRACE(id);
    handle_menu_event(app, id);
    expect_untouched();
  }
}

TEST_F(TrayTest, StartAtLoginEntrySwitchesTheRealStateAndTheMarkFollowsIt) {
  build();
  tray.choose("autostart");
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_TRUE(tray.checked["autostart"]);

  tray.choose("autostart");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(tray.checked["autostart"]);

  // Switched on behind the tray's back: the mark says off, the choice still switches off.
  ASSERT_TRUE(login_item->enable().ok());
  // The switch reads the login item's real state rather than the mark, so it turns off.
  tray.choose("autostart");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(tray.checked["autostart"]);
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_TRUE(shell.events.empty());
}

TEST_F(TrayTest, AFailedSwitchPutsTheMarkBackOnTheUnchangedState) {
  // Off, and switching on fails: the program has gone.
  fs::remove(program);
  build();
  // Enabling fails while no program exists, so no entry appears, and the mark is set back to the
  // unchanged state.
  tray.choose("autostart");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(tray.checked["autostart"]);
  EXPECT_EQ(tray.changes.back(), "checked autostart false");

  // On, and switching off fails: a folder stands where the entry is.
  fs::create_directories(entry);
  // Disabling cannot remove a directory, so the state stays on and the mark returns to true.
  tray.choose("autostart");
  EXPECT_TRUE(fs::is_directory(entry));
  EXPECT_TRUE(tray.checked["autostart"]);
  EXPECT_EQ(tray.changes.back(), "checked autostart true");
}

TEST_F(TrayTest, OnlyAReleasedLeftClickShowsTheWindow) {
  build();
  // Other clicks are ignored; only a released left click opens the window.
  tray.click(TrayClick::Other);
  EXPECT_TRUE(shell.calls.empty());
  tray.click(TrayClick::LeftUp);
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"unminimize", "show", "focus", "regular"}));
}

}  // namespace
}  // namespace quorvane
