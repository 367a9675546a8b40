/*
 * Tests the presentation-key path against fake injectors that record every posted event, the
 * options each injector was made with and every sleep on a manual clock. presentation_key is
 * expected to accept only the commands of a fixed table, make one injector, post that command's
 * events for the chosen key set, release held keys on drop and sleep the settle time before
 * returning. press_presentation_key posts the same events but hands the settle time back instead
 * of sleeping. SettleTime, KeyInjector and input_backend are also checked on their own, the first
 * two with a manual clock and the last through an environment variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/keys.h"
#include "fakes/key_injector.h"
#include "scoped_env.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using fakes::FakeKeyInjectors;
using fakes::PostedEvent;

// The exact texts a failing fake event produces, one for a press and one for a release.
const char kPressFailed[] = "simulating input failed: (failed creating event to press the key)";
const char kReleaseFailed[] = "simulating input failed: (failed creating event to release the key)";

// X11 events are built with the default flags of 0; only the macOS expectations carry flags.
PostedEvent down(std::uint32_t code, std::uint64_t flags = 0) { return {code, true, flags}; }
PostedEvent up(std::uint32_t code, std::uint64_t flags = 0) { return {code, false, flags}; }

// macOS codes and flags as the system numbers them.
constexpr std::uint32_t kCmd = 0x37, kShift = 0x38, kOpt = 0x3A, kReturn = 0x24;
// Flags combine with | in the expectations: each event of a chord carries the flags of every
// modifier still held, and the last modifier's release carries 0.
constexpr std::uint64_t fCmd = 0x100008, fShift = 0x20002, fOpt = 0x80020, fArrow = 0xA00000, fHomeEnd = 0x800000;
// X keysyms.
constexpr std::uint32_t xF5 = 0xFFC2, xShift = 0xFFE1, xControl = 0xFFE3, xAlt = 0xFFE9;

// One command's expected events, separately for each key set.
struct Sequence {
  std::string command;
  std::vector<PostedEvent> mac;
  std::vector<PostedEvent> x11;
};

const std::vector<Sequence> kSequences = {
    {"up", {down(0x7E, fArrow), up(0x7E, fArrow)}, {down(0xFF52), up(0xFF52)}},
    {"down", {down(0x7D, fArrow), up(0x7D, fArrow)}, {down(0xFF54), up(0xFF54)}},
    {"left", {down(0x7B, fArrow), up(0x7B, fArrow)}, {down(0xFF51), up(0xFF51)}},
    {"right", {down(0x7C, fArrow), up(0x7C, fArrow)}, {down(0xFF53), up(0xFF53)}},
    {"home", {down(0x73, fHomeEnd), up(0x73, fHomeEnd)}, {down(0xFF50), up(0xFF50)}},
    {"end", {down(0x77, fHomeEnd), up(0x77, fHomeEnd)}, {down(0xFF57), up(0xFF57)}},
    {"escape", {down(0x35), up(0x35)}, {down(0xFF1B), up(0xFF1B)}},
    {"f5",
     {down(kCmd, fCmd), down(kShift, fCmd | fShift), down(kReturn, fCmd | fShift), up(kReturn, fCmd | fShift),
      up(kShift, fCmd), up(kCmd, 0)},
     {down(xF5), up(xF5)}},
    {"play_current",
     {down(kCmd, fCmd), down(kReturn, fCmd), up(kReturn, fCmd), up(kCmd, 0)},
     {down(xShift), down(xF5), up(xF5), up(xShift)}},
    {"keynote",
     {down(kCmd, fCmd), down(kOpt, fCmd | fOpt), down('p', fCmd | fOpt), up('p', fCmd | fOpt), up(kOpt, fCmd),
      up(kCmd, 0)},
     {down(xControl), down(xAlt), down('p'), up('p'), up(xAlt), up(xControl)}},
};

TEST(PresentationKey, PostsEachCommandsEventsAndSettlesBeforeReturning) {
  // Ties the table to key_combos(), so a command added there without a row here fails this test.
  ASSERT_EQ(key_combos().size(), kSequences.size());
  for (const Sequence& expected : kSequences) {
    for (KeySet set : {KeySet::Mac, KeySet::X11}) {
      SCOPED_TRACE(expected.command + (set == KeySet::Mac ? " on macOS" : " on X11"));
      FakeKeyInjectors injectors;
      injectors.keys = set;
      ASSERT_TRUE(presentation_key(injectors, expected.command).ok());
      const auto& events = set == KeySet::Mac ? expected.mac : expected.x11;
      EXPECT_EQ(injectors.events, events);
      // Exactly one injector per call, made with prompting, release on drop and a private event
      // source.
      ASSERT_EQ(injectors.made.size(), 1u);
      EXPECT_TRUE(injectors.made[0].prompt);
      EXPECT_TRUE(injectors.made[0].release_on_drop);
      EXPECT_TRUE(injectors.made[0].private_source);
      // The clock stood still, so the drop slept 20 ms for every event.
      EXPECT_EQ(injectors.clock.slept, (std::vector<std::chrono::nanoseconds>{20ms * events.size()}));
    }
  }
}

TEST(PresentationKey, RefusesStringsOutsideTheTableWithoutMakingAnInjector) {
  const std::vector<std::string> refused = {
      "", "Up", "UP", " up", "up ", "F5", "f", "keynote2", "--send-key=up", std::string("up\0", 3)};
  for (const std::string& command : refused) {
    SCOPED_TRACE("\"" + command + "\"");
    FakeKeyInjectors injectors;
    // The injectors are untrusted as well, so an empty made list shows that the command is refused
    // before any injector is made.
    injectors.trusted = false;
    const Status status = presentation_key(injectors, command);
    ASSERT_FALSE(status.ok());
    // Every refused string yields the same fixed text.
    EXPECT_EQ(status.error(), "不支持的演示按键");
    EXPECT_TRUE(injectors.made.empty());
  }
}

TEST(PresentationKey, MakingFailuresPassTheirTextsWithNothingPosted) {
  FakeKeyInjectors untrusted;
  untrusted.trusted = false;
  // Failures from making the injector are passed through unchanged, and no event is posted.
  const Status refused = presentation_key(untrusted, "up");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "NO_ACCESSIBILITY");

  FakeKeyInjectors broken;
  broken.make_error = "no connection could be established: (failed creating event source)";
  const Status failed = presentation_key(broken, "f5");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no connection could be established: (failed creating event source)");

  EXPECT_TRUE(untrusted.events.empty());
  EXPECT_TRUE(broken.events.empty());
}

// error holds the text presentation_key must return; nullopt means the call is expected to
// succeed.
struct Failure {
  const char* what;
  PostedEvent failing;
  std::optional<std::string> error;
  std::vector<PostedEvent> posted;
};

// "f5" on macOS, with one of its events failing.
TEST(PresentationKey, AFailingEventStillLeavesNoModifierDown) {
  // Each case fails one event of "f5" on macOS; posted lists only the events that went out, and
  // the failing one is not among them.
  const std::vector<Failure> cases = {
      {"Shift press: stop, the drop releases Command", down(kShift), kPressFailed, {down(kCmd, fCmd), up(kCmd, 0)}},
      {"Command press: nothing is down", down(kCmd), kPressFailed, {}},
      {"click down: both modifiers released in reverse",
       down(kReturn),
       kPressFailed,
       {down(kCmd, fCmd), down(kShift, fCmd | fShift), up(kShift, fCmd), up(kCmd, 0)}},
      {"click up: the release text after the modifiers",
       up(kReturn),
       kReleaseFailed,
       {down(kCmd, fCmd), down(kShift, fCmd | fShift), down(kReturn, fCmd | fShift), up(kShift, fCmd), up(kCmd, 0)}},
      {"Shift release: ignored, not retried by the drop",
       up(kShift),
       std::nullopt,
       {down(kCmd, fCmd), down(kShift, fCmd | fShift), down(kReturn, fCmd | fShift), up(kReturn, fCmd | fShift),
        up(kCmd, 0)}},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKeyInjectors injectors;
    injectors.failing_event = c.failing;
    const Status status = presentation_key(injectors, "f5");
    if (c.error) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), *c.error);
    } else {
      // A failed modifier release is not reported, and the drop does not post it again.
      EXPECT_TRUE(status.ok());
    }
    EXPECT_EQ(injectors.events, c.posted);
  }
}

// The same presses for a caller that must not block: nothing is slept, and the settle time
// of every event posted, the drop's releases included, is handed over.
TEST(PressPresentationKey, HandsTheSettleTimeToTheCallerInsteadOfSleeping) {
  // events is the number of events posted; with 20 ms each, "f5" posts 6 and hands back 120 ms.
  struct Case {
    const char* what;
    std::string command;
    std::optional<PostedEvent> failing;
    bool ok;
    std::size_t events;
  };
  const std::vector<Case> cases = {
      {"a key alone", "up", std::nullopt, true, 2},
      {"a chord", "f5", std::nullopt, true, 6},
      {"a failed Shift press: the drop still releases Command", "f5", down(kShift), false, 2},
      {"a string outside the table: nothing posted", "F5", std::nullopt, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKeyInjectors injectors;
    injectors.failing_event = c.failing;
    const PressedKey pressed = press_presentation_key(injectors, c.command);
    EXPECT_EQ(pressed.outcome.ok(), c.ok);
    ASSERT_EQ(injectors.events.size(), c.events);
    EXPECT_EQ(pressed.settle, 20ms * c.events);
    EXPECT_TRUE(injectors.clock.slept.empty());
  }
}

TEST(InputPermission, AnswersWhetherAnInjectorCanBeMadeAndPostsNothing) {
  for (bool prompt : {false, true}) {
    FakeKeyInjectors trusted;
    EXPECT_TRUE(input_permission(trusted, prompt));
    FakeKeyInjectors untrusted;
    untrusted.trusted = false;
    EXPECT_FALSE(input_permission(untrusted, prompt));
    FakeKeyInjectors broken;
    broken.make_error = "no connection could be established: (x)";
    EXPECT_FALSE(input_permission(broken, prompt));

    // Only the untrusted injectors' options are checked; each run makes one injector with the
    // prompt flag that was passed in.
    ASSERT_EQ(untrusted.made.size(), 1u);
    EXPECT_EQ(untrusted.made[0].prompt, prompt);
    EXPECT_TRUE(untrusted.made[0].release_on_drop);
    EXPECT_TRUE(untrusted.made[0].private_source);
    EXPECT_TRUE(trusted.events.empty());
    EXPECT_TRUE(trusted.clock.slept.empty());
  }
}

TEST(SettleTime, EveryEventAddsTwentyMillisecondsThatDrainNeverBelowZero) {
  fakes::ManualClock clock;
  SettleTime settle(clock.timing());
  // Trace: two events give 40 ms; 15 ms later 25 ms remain; 100 ms more would leave -75 ms, which
  // reads as 0.
  EXPECT_EQ(settle.pending(), 0ms);
  settle.add_event();
  settle.add_event();
  EXPECT_EQ(settle.pending(), 40ms);
  clock.now += 15ms;
  EXPECT_EQ(settle.pending(), 25ms);
  clock.now += 100ms;
  EXPECT_EQ(settle.pending(), 0ms);
  settle.add_event();  // starts from zero, not from the 75 ms overdrawn
  EXPECT_EQ(settle.pending(), 20ms);
  clock.now += 5ms;
  // Pending is 20 ms and 5 ms have passed, so sleep_out sleeps exactly 15 ms and then nothing is
  // pending.
  settle.sleep_out();
  EXPECT_EQ(clock.slept, (std::vector<std::chrono::nanoseconds>{15ms}));
  EXPECT_EQ(settle.pending(), 0ms);
  // Nothing is pending, so this call records no sleep.
  settle.sleep_out();
  EXPECT_EQ(clock.slept.size(), 1u);
}

TEST(SettleTime, HandingOverAnswersWhatIsPendingAndLeavesNothingToSleep) {
  fakes::ManualClock clock;
  SettleTime settle(clock.timing());
  settle.add_event();
  settle.add_event();
  clock.now += 5ms;
  // 40 ms added, 5 ms elapsed: 35 ms handed back, after which sleep_out has nothing left to sleep.
  EXPECT_EQ(settle.hand_over(), 35ms);
  EXPECT_EQ(settle.pending(), 0ms);
  settle.sleep_out();
  EXPECT_TRUE(clock.slept.empty());
  settle.add_event();  // counts from now, not from the time handed over
  EXPECT_EQ(settle.pending(), 20ms);
}

TEST(KeyInjector, DropReleasesHeldKeysInReverseOnlyWhenSoSet) {
  const Key a{1, KeyKind::Modifier, 0x10}, b{2, KeyKind::Named, 0x1000}, c{3, KeyKind::Modifier, 0x100};
  for (bool release : {true, false}) {
    std::vector<PostedEvent> events;
    fakes::ManualClock clock;
    {
      // The injector lives only inside this block, so leaving the block runs its drop.
      KeyInjector injector(std::make_unique<fakes::RecordingPoster>(events, std::nullopt), release, clock.timing());
      ASSERT_TRUE(injector.key(a, KeyDirection::Press).ok());
      ASSERT_TRUE(injector.key(b, KeyDirection::Press).ok());
      ASSERT_TRUE(injector.key(c, KeyDirection::Press).ok());
    }
    // A held named key's flags stay on its own events; modifiers' flags go on all.
    std::vector<PostedEvent> expected = {down(1, 0x10), down(2, 0x1010), down(3, 0x110)};
    // Releases run c, b, a; each carries the modifiers still held, ending at 0 once a is up.
    if (release) expected.insert(expected.end(), {up(3, 0x10), up(2, 0x1010), up(1, 0)});
    EXPECT_EQ(events, expected);
    // All events share one settle sleep: 6 events give 120 ms with release, 3 give 60 ms without.
    EXPECT_EQ(clock.slept, (std::vector<std::chrono::nanoseconds>{20ms * expected.size()}));
  }
}

TEST(InputBackend, IsWaylandOnlyOnAWaylandSession) {
  const ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  // Only the exact lowercase value "wayland" selects the wayland backend; a capitalised value or
  // an unset variable gives native.
  EXPECT_EQ(input_backend(), "wayland");
  session.set("x11");
  EXPECT_EQ(input_backend(), "native");
  session.set("Wayland");
  EXPECT_EQ(input_backend(), "native");
  session.set(std::nullopt);
  EXPECT_EQ(input_backend(), "native");
}

}  // namespace
}  // namespace quorvane
