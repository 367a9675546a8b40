/*
 * Exercises dispatch_command over a small table built here. It covers argument checking with the
 * bridge's error texts, argument order, event-loop versus worker commands, and commands answered
 * later through a held Resolver. It also tests how WorkerPool grows and reuses threads under a
 * burst. Bridge::call waits on a condition variable, bounded by kHangLimit. That way an answer
 * given before dispatch returns and one from a pool thread are awaited the same way.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/app.h"
#include "core/bridge.h"
#include "core/worker_pool.h"
#include "hang_limit.h"

namespace quorvane {
namespace {

// A small table with the argument shapes of the real one.
struct Recorder {
  std::vector<std::string> ran;
  std::vector<Json> last_args;
  // Calling a held resolver delivers that command's answer to the callback passed to
  // dispatch_command.
  std::vector<Resolver> held;  // the resolvers of commands that answer later, not yet answered
};

std::vector<Command> make_table(Recorder& rec) {
  auto run = [&rec](std::string name) {
    // Each body records its name and arguments. It fails only for "fails" and otherwise answers
    // with its own name as a JSON string.
    return [&rec, name](App&, const std::vector<Json>& args) -> Result<Json> {
      rec.ran.push_back(name);
      rec.last_args = args;
      if (name == "fails") return fail("本地失败");
      return Json(name);
    };
  };
  return {
      {"tray_state", {{"text", ArgType::String}, {"loggedIn", ArgType::Boolean}, {"listening", ArgType::Boolean}},
       RunsOn::EventLoop, run("tray_state")},
      {"save_session", {{"session", ArgType::OptionalAny}}, RunsOn::EventLoop, run("save_session")},
      {"input_backend", {}, RunsOn::EventLoop, run("input_backend")},
      {"fails", {}, RunsOn::EventLoop, run("fails")},
      {"api", {{"path", ArgType::String}, {"body", ArgType::Any}, {"token", ArgType::String}}, RunsOn::Worker,
       run("api")},
      {"later", {{"session", ArgType::OptionalAny}}, RunsOn::EventLoop, nullptr,
       [&rec](App&, const std::vector<Json>& args, Resolver resolve) {
         // The resolver is stored, not called, so no answer exists until the test calls it.
         rec.ran.push_back("later");
         rec.last_args = args;
         rec.held.push_back(std::move(resolve));
       }},
  };
}

struct Bridge : ::testing::Test {
  Recorder rec;
  std::vector<Command> table = make_table(rec);
  App app;
  // Two threads let worker commands run off the test thread.
  WorkerPool pool{2};

  // Dispatches and waits for the one answer.
  std::optional<Result<Json>> call(std::string_view name, const Json& args) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<Json>> answer;
    int answers = 0;
    // The answer counter is kept under m, so a second answer already given when the wait ends
    // fails the check below.
    Dispatch d = dispatch_command(table, app, pool, name, args, [&](Result<Json> r) {
      std::lock_guard lock(m);
      answer = std::move(r);
      ++answers;
      cv.notify_all();
    });
    // A command that is not handled never calls back, so waiting would only run into the hang
    // limit.
    if (d == Dispatch::NotHandled) return std::nullopt;
    std::unique_lock lock(m);
    // On timeout, answers stays 0, the check below fails and the answer is nothing.
    cv.wait_for(lock, kHangLimit, [&] { return answers > 0; });
    EXPECT_EQ(answers, 1);
    return answer;
  }
};

TEST_F(Bridge, RejectionsCarryTheBridgeTexts) {
  struct Case {
    const char* name;
    Json args;
    const char* text;
  };
  // The cases cover a missing key, wrong types, a key differing only in case, and an array given
  // instead of an object. A non-object reports the first key the command takes.
  const Case cases[] = {
      {"tray_state", {{"text", "x"}, {"loggedIn", true}},
       "invalid args `listening` for command `tray_state`: command tray_state missing required key listening"},
      {"tray_state", {{"text", 5}, {"loggedIn", true}, {"listening", false}},
       "invalid args `text` for command `tray_state`: invalid type: integer `5`, expected a string"},
      {"tray_state", {{"text", "x"}, {"loggedin", true}, {"listening", false}},
       "invalid args `loggedIn` for command `tray_state`: command tray_state missing required key loggedIn"},
      {"tray_state", {{"text", "x"}, {"loggedIn", "true"}, {"listening", false}},
       "invalid args `loggedIn` for command `tray_state`: invalid type: string \"true\", expected a boolean"},
      {"tray_state", Json::array({"x", true, false}),
       "invalid args `text` for command `tray_state`: command tray_state missing required key text"},
      {"save_session", "not an object",
       "invalid args `session` for command `save_session`: command save_session missing required key session"},
      {"api", {{"path", "/auth/logout"}, {"body", nullptr}},
       "invalid args `token` for command `api`: command api missing required key token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Result<Json>> r = call(c.name, c.args);
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error(), c.text);
  }
  // Arguments are checked before any command body runs.
  EXPECT_TRUE(rec.ran.empty());  // no command ran
}

TEST_F(Bridge, UnknownNamesAreNotHandled) {
  // Names are matched case-sensitively, and plugin operations are left to others.
  for (const char* name : {"show_window", "Tray_state", "INPUT_BACKEND", "", "plugin:event|listen"}) {
    EXPECT_FALSE(call(name, Json::object()).has_value()) << name;
  }
  EXPECT_EQ(command_not_found("show_window"), "Command show_window not found");
}

TEST_F(Bridge, ArgumentsArriveInTableOrderAndExtraKeysAreIgnored) {
  auto r = call("tray_state", {{"listening", true}, {"extra", 1}, {"loggedIn", false}, {"text", "正在接收"}});
  ASSERT_TRUE(r && r->ok());
  // The order follows the table's keys (text, loggedIn, listening), not the order in the JSON
  // object.
  EXPECT_EQ(rec.last_args, (std::vector<Json>{"正在接收", false, true}));
}

TEST_F(Bridge, OptionalValueReadsNullWhenMissingAndAnyValuePassesThrough) {
  ASSERT_TRUE(call("save_session", Json::object())->ok());
  // A missing OptionalAny key arrives as null.
  EXPECT_EQ(rec.last_args, (std::vector<Json>{nullptr}));
  ASSERT_TRUE(call("api", {{"path", "/x"}, {"body", nullptr}, {"token", ""}})->ok());
  EXPECT_EQ(rec.last_args, (std::vector<Json>{"/x", nullptr, ""}));
  // A command that takes no keys accepts any value as its arguments, even a string.
  ASSERT_TRUE(call("input_backend", "anything")->ok());  // no keys taken, so nothing to miss
}

TEST_F(Bridge, CommandFailureTextIsPassedUnchanged) {
  auto r = call("fails", Json::object());
  ASSERT_TRUE(r && !r->ok());
  EXPECT_EQ(r->error(), "本地失败");
}

TEST_F(Bridge, WorkerCommandsAnswerLaterOnAnotherThread) {
  std::thread::id answered_on;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  dispatch_command(table, app, pool, "api", {{"path", "/p"}, {"body", 1}, {"token", "t"}}, [&](Result<Json>) {
    std::lock_guard lock(m);
    answered_on = std::this_thread::get_id();
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, kHangLimit, [&] { return done; }));
  // The pool is what answers worker commands, so the callback runs on a thread other than the
  // caller's.
  EXPECT_NE(answered_on, std::this_thread::get_id());
}

// Tasks that can only end together: each waits until all have started. A pool that made any of
// them wait for a busy thread would leave them waiting until the time limit.
TEST(WorkerPoolTasks, NoTaskWaitsForAnotherAndIdleThreadsAreReused) {
  // Two kept threads face six tasks that each block until all six have started, so the pool must
  // grow to six.
  constexpr unsigned kKept = 2;
  constexpr int kTasks = 3 * kKept;
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0, met = 0, ended = 0;
  std::set<std::thread::id> threads;
  {
    WorkerPool pool(kKept);
    for (int i = 0; i < kTasks; ++i) {
      pool.post([&] {
        std::unique_lock lock(mutex);
        threads.insert(std::this_thread::get_id());
        ++started;
        changed.notify_all();
        // wait_for with a predicate returns true when the predicate held, which adds one to met
        // for each task that saw all six start.
        met += changed.wait_for(lock, std::chrono::seconds(10), [&] { return started == kTasks; });
      });
    }
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return started == kTasks; });
    }
    // A task that has ended still holds its thread for a moment. Once the burst's threads wait
    // for tasks again, post one at a time: each finds an idle thread of the burst.
    const auto limit = std::chrono::steady_clock::now() + kHangLimit;
    // Waiting until all six threads are idle means the posts that follow should find an idle
    // thread instead of starting a new one.
    while (pool.idle_threads() < kTasks) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the burst's threads never became idle";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 10; ++i) {
      pool.post([&] {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        ++ended;
        changed.notify_all();
      });
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return ended == i + 1; }));
    }
  }
  EXPECT_EQ(met, kTasks);
  // The burst needed six threads, and the ten later tasks added none, so exactly six distinct
  // threads ran.
  EXPECT_EQ(threads.size(), size_t{kTasks});
}

TEST_F(Bridge, ACommandThatAnswersLaterIsAnsweredOnlyWhenItsWorkEnds) {
  std::vector<Result<Json>> answers;
  auto collect = [&answers](Result<Json> r) { answers.push_back(std::move(r)); };

  // Started on the calling thread, with no answer yet.
  ASSERT_EQ(dispatch_command(table, app, pool, "later", {{"session", 1}}, collect), Dispatch::Handled);
  // The second dispatch leaves out "session", so its last arguments are the null below.
  ASSERT_EQ(dispatch_command(table, app, pool, "later", Json::object(), collect), Dispatch::Handled);
  EXPECT_EQ(rec.ran, (std::vector<std::string>{"later", "later"}));
  EXPECT_EQ(rec.last_args, (std::vector<Json>{nullptr}));
  ASSERT_EQ(rec.held.size(), 2u);
  EXPECT_TRUE(answers.empty());

  // Each answers when it ends, in the order the work ends.
  rec.held[1](fail("later failed"));
  rec.held[0](Json("done"));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].error(), "later failed");
  EXPECT_EQ(answers[1].value(), "done");

  // A rejected argument is answered at once and the command is not started.
  ASSERT_EQ(dispatch_command(table, app, pool, "later", "not an object", collect), Dispatch::Handled);
  // A rejection is answered at once, before dispatch_command returns.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2].error(),
            "invalid args `session` for command `later`: command later missing required key session");
  // No new resolver was held, so the command body never ran.
  EXPECT_EQ(rec.held.size(), 2u);
}

}  // namespace
}  // namespace quorvane
