/*
 * Tests how setup_app, the window handlers and the run handlers drive a shell, using a FakeShell
 * that records each window call by name and each event sent to the page. setup_app runs the
 * switches stage first: when it returns true, setup stops there. Otherwise the tray stage runs,
 * and a failed tray status is returned before any window call. After that, the window is shown or
 * hidden depending on whether an argument is exactly "--autostart". Helpers called from another
 * thread reach the shell only once the posted work is run on the loop.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/app.h"
#include "core/lifecycle.h"
#include "fakes/shell.h"

namespace quorvane {
namespace {

using Calls = std::vector<std::string>;

// Each stage pushes its name so the tests can check which stages ran. switch_acts and tray_outcome
// choose what the stages return.
struct Lifecycle : ::testing::Test {
  fakes::FakeShell shell;
  App app;
  std::vector<std::string> stages_run;
  bool switch_acts = false;
  Status tray_outcome = Ok{};
  SetupStages stages{
      [this](App&) {
        stages_run.push_back("switches");
        return switch_acts;
      },
      [this](App&) {
        stages_run.push_back("tray");
        return tray_outcome;
      },
  };

  void SetUp() override {
    app.shell = &shell;
    app.args = {"/opt/quorvane/quorvane"};
  }
};

// Only an argument that equals "--autostart" exactly hides the window. Different case, an "=value"
// suffix or a trailing space all count as a normal start.
TEST_F(Lifecycle, WindowDecisionFollowsTheWholeAutostartArgument) {
  struct Case {
    std::vector<std::string> extra;
    Calls expected;
  };
  const Case cases[] = {
      {{}, {"unminimize", "show", "focus", "regular"}},
      {{"--autostart"}, {"hide", "accessory"}},
      {{"--other", "--autostart"}, {"hide", "accessory"}},
      {{"--AUTOSTART"}, {"unminimize", "show", "focus", "regular"}},
      {{"--autostart=1"}, {"unminimize", "show", "focus", "regular"}},
      {{"--autostart "}, {"unminimize", "show", "focus", "regular"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "(none)" : c.extra.back());
    shell.calls.clear();
    stages_run.clear();
    app.args = {"/opt/quorvane/quorvane"};
    app.args.insert(app.args.end(), c.extra.begin(), c.extra.end());
    ASSERT_TRUE(setup_app(app, stages).ok());
    EXPECT_EQ(stages_run, (Calls{"switches", "tray"}));
    EXPECT_EQ(shell.calls, c.expected);
  }
}

// The scan covers args[0] as well, so a program path that is itself "--autostart" hides the
// window.
TEST_F(Lifecycle, ProgramPathItselfCountsAsAnArgument) {
  app.args = {"--autostart"};
  ASSERT_TRUE(setup_app(app, stages).ok());
  EXPECT_EQ(shell.calls, (Calls{"hide", "accessory"}));
}

TEST_F(Lifecycle, ActingSwitchEndsSetupBeforeTrayAndWindow) {
  switch_acts = true;
  app.args.push_back("--autostart");
  ASSERT_TRUE(setup_app(app, stages).ok());
  EXPECT_EQ(stages_run, (Calls{"switches"}));
  EXPECT_TRUE(shell.calls.empty());
}

// The tray's error comes back from setup_app unchanged, and the window is neither shown nor
// hidden.
TEST_F(Lifecycle, TrayFailureFailsSetupAndKeepsTheWindowHidden) {
  tray_outcome = fail("no menu");
  Status s = setup_app(app, stages);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "no menu");
  EXPECT_TRUE(shell.calls.empty());
}

// With no window, the show and hide calls are skipped, but "regular" and "accessory" are still
// recorded.
TEST_F(Lifecycle, MissingWindowStillSwitchesTheTaskbarPresence) {
  shell.has_window = false;
  show_window(shell);
  hide_window(shell);
  EXPECT_EQ(shell.calls, (Calls{"regular", "accessory"}));
}

// A true return means the close was prevented. The page gets one "hidden-to-tray" event with a
// null payload.
TEST_F(Lifecycle, CloseRequestIsPreventedHidesAndTellsThePage) {
  EXPECT_TRUE(handle_window_event(app, WindowEvent::CloseRequested));
  EXPECT_EQ(shell.calls, (Calls{"hide", "accessory"}));
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].first, "hidden-to-tray");
  EXPECT_TRUE(shell.events[0].second.is_null());
}

// Resized always returns false. It unmaximizes only when the shell reports true; false, or a
// failed query (nullopt), does nothing.
TEST_F(Lifecycle, ResizeUndoesMaximizingOnly) {
  EXPECT_FALSE(handle_window_event(app, WindowEvent::Resized));
  EXPECT_TRUE(shell.calls.empty());
  shell.maximized = true;
  EXPECT_FALSE(handle_window_event(app, WindowEvent::Resized));
  EXPECT_EQ(shell.calls, (Calls{"unmaximize"}));
  shell.calls.clear();
  shell.maximized = std::nullopt;  // the question fails
  handle_window_event(app, WindowEvent::Resized);
  handle_window_event(app, WindowEvent::Other);
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_TRUE(shell.events.empty());
}

TEST_F(Lifecycle, ReopenAndSecondStartShowTheWindow) {
  handle_run_event(app, RunEvent::Other);
  EXPECT_TRUE(shell.calls.empty());
  handle_run_event(app, RunEvent::Reopen);
  EXPECT_EQ(shell.calls, (Calls{"unminimize", "show", "focus", "regular"}));
}

// Calls from a worker thread are queued rather than run. run_posted then plays them in call order:
// the second instance's show first, then the hide.
TEST_F(Lifecycle, HelpersCalledOffTheLoopArePostedInOrder) {
  std::thread worker([&] {
    handle_second_instance(app, {"quorvane", "--autostart"}, "/home");
    hide_window(shell);
  });
  worker.join();
  EXPECT_TRUE(shell.calls.empty());  // nothing ran on the worker itself
  shell.run_posted();
  EXPECT_EQ(shell.calls, (Calls{"unminimize", "show", "focus", "regular", "hide", "accessory"}));
}

}  // namespace
}  // namespace quorvane
