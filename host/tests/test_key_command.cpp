// The presentation_key command as the page calls it through the bridge: the keys go out at
// once, and the answer waits for their settle time on a timer of the event loop, which is not
// held meanwhile.
#include <gtest/gtest.h>

#include <optional>

#include "core/app.h"
#include "core/bridge.h"
#include "core/commands.h"
#include "core/worker_pool.h"
#include "fakes/key_injector.h"
#include "fakes/shell.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

struct KeyCommand : ::testing::Test {
  fakes::FakeShell shell;
  fakes::FakeKeyInjectors injectors;
  App app;
  WorkerPool pool{1};
  std::vector<Result<Json>> answers;

  KeyCommand() {
    app.shell = &shell;
    app.injectors = &injectors;
  }

  void press(const std::string& command) {
    ASSERT_EQ(dispatch_command(command_table(), app, pool, "presentation_key", Json{{"command", command}},
                               [this](Result<Json> r) { answers.push_back(std::move(r)); }),
              Dispatch::Handled);
  }

  // Fires the timers of the loop.
  void run_timers() {
    auto timers = std::move(shell.timers);
    shell.timers.clear();
    for (auto& [delay, task] : timers) task();
  }
};

TEST_F(KeyCommand, AnswersOnlyOnceTheSettleTimeHasPassedWithoutSleepingOnTheLoop) {
  struct Case {
    std::string command;
    std::optional<fakes::PostedEvent> failing;
    std::chrono::nanoseconds settle;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"up", std::nullopt, 40ms, std::nullopt},
      {"keynote", std::nullopt, 120ms, std::nullopt},
      // The click's key-up fails: its text comes after the modifiers' releases have settled.
      {"f5", fakes::PostedEvent{0x24, false, 0}, 100ms,
       "simulating input failed: (failed creating event to release the key)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    injectors = {};
    injectors.failing_event = c.failing;
    answers.clear();
    press(c.command);
    EXPECT_FALSE(injectors.events.empty());      // the keys went out at once
    EXPECT_TRUE(injectors.clock.slept.empty());  // the loop was not held
    EXPECT_TRUE(answers.empty());
    ASSERT_EQ(shell.timers.size(), 1u);
    EXPECT_EQ(shell.timers[0].first, c.settle);
    run_timers();
    ASSERT_EQ(answers.size(), 1u);
    if (c.error) {
      ASSERT_FALSE(answers[0].ok());
      EXPECT_EQ(answers[0].error(), *c.error);
    } else {
      ASSERT_TRUE(answers[0].ok());
      EXPECT_TRUE(answers[0].value().is_null());
    }
  }
}

TEST_F(KeyCommand, FailuresThatPostNothingAnswerAtOnce) {
  press("F5");
  injectors.trusted = false;
  press("up");
  EXPECT_TRUE(shell.timers.empty());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].error(), "不支持的演示按键");
  EXPECT_EQ(answers[1].error(), "NO_ACCESSIBILITY");
}

// input_problem answers why no key can be pressed in the text a key press fails with then, or
// null; it asks the user for nothing and posts nothing.
TEST_F(KeyCommand, InputProblemAnswersTheTextOfAKeyPressThatCannotBeMade) {
  struct Case {
    const char* what;
    bool trusted;
    std::optional<std::string> make_error;
    Json answer;
  };
  const std::vector<Case> cases = {
      {"an injector can be made", true, std::nullopt, Json()},
      {"not trusted", false, std::nullopt, Json("NO_ACCESSIBILITY")},
      {"the injector's own text", true, "NO_DISPLAY::5", Json("NO_DISPLAY::5")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    injectors = {};
    injectors.trusted = c.trusted;
    injectors.make_error = c.make_error;
    answers.clear();
    ASSERT_EQ(dispatch_command(command_table(), app, pool, "input_problem", Json::object(),
                               [this](Result<Json> r) { answers.push_back(std::move(r)); }),
              Dispatch::Handled);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].ok());
    EXPECT_EQ(answers[0].value(), c.answer);
    ASSERT_EQ(injectors.made.size(), 1u);
    EXPECT_FALSE(injectors.made[0].prompt);
    EXPECT_TRUE(injectors.events.empty());
  }
}

}  // namespace
}  // namespace quorvane
