/*
 * Exercises run_test_switches_with_wait. Given one of the --send-key or --autostart switches, it
 * acts on one of them, writes the outcome to a result file in the temporary directory and sets the
 * fake shell's exit status to 0. It returns true when a switch ran. The fixture gives each test a
 * fresh root holding TMPDIR and XDG_CONFIG_HOME, a real XDG autostart login item, and fake shell
 * and key injectors. The wait callback only records durations. Tests check which switch wins, the
 * text of each result file, that near misses do nothing, and that result files are replaced rather
 * than written through links.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "core/test_switches.h"
#include "fakes/key_injector.h"
#include "fakes/shell.h"
#include "platform/login_item.h"
#include "scoped_env.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::PostedEvent;

// symlink_status counts a dangling link as present, and it then reads as empty; nullopt means
// nothing at all is at the path.
std::optional<std::string> read_file(const fs::path& path) {
  if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Login item whose switch succeeds but whose state cannot be read back.
class UnreadableLoginItem : public LoginItemFacility {
 public:
  Status enable() override { return Ok{}; }
  Status disable() override { return Ok{}; }
  Result<bool> query() override { return fail("unreadable"); }
};

// A temporary directory as TMPDIR and as the config home of the real XDG autostart entry.
class TestSwitches : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qv-switches-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    fs::create_directory(root / "tmp");
    // Held in optionals so the variables are set only after root exists, and can be changed later
    // through set.
    tmpdir.emplace("TMPDIR", (root / "tmp").string());
    config_home.emplace("XDG_CONFIG_HOME", (root / "config").string());
    // The real XDG autostart facility for this test binary, run with --autostart; its home
    // callback points inside root.
    login_item = make_xdg_autostart({"Quorvane", program.string(), "--autostart"}, [this] {
      return std::optional<std::string>((root / "home").string());
    });
    injectors.keys = KeySet::X11;
    // Copies the waits recorded so far each time an injector is made.
    injectors.on_make = [this] { waits_before_make = waits; };
    app.shell = &shell;
    app.injectors = &injectors;
    app.login_item = login_item.get();
  }
  void TearDown() override { fs::remove_all(root); }

  bool run(std::vector<std::string> args) {
    app.args = std::move(args);
    // Records each requested wait instead of sleeping.
    return run_test_switches_with_wait(app, [this](std::chrono::milliseconds d) { waits.push_back(d); });
  }
  std::optional<std::string> sendkey_file() { return read_file(root / "tmp" / kSendKeyResultFile); }
  std::optional<std::string> autostart_file() { return read_file(root / "tmp" / kAutostartResultFile); }
  bool entry_exists() { return fs::exists(root / "config" / "autostart" / "Quorvane.desktop"); }

  fs::path root;
  std::optional<ScopedEnv> tmpdir;
  std::optional<ScopedEnv> config_home;
  // The canonical path of the running binary, an existing file, so enabling can succeed.
  fs::path program = fs::canonical("/proc/self/exe");
  fakes::FakeShell shell;
  fakes::FakeKeyInjectors injectors;
  std::unique_ptr<LoginItemFacility> login_item;
  App app;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::chrono::milliseconds> waits_before_make;
};

// Press-then-release pairs expected from the X11 key set for the left and right keys.
const std::vector<PostedEvent> kLeft = {{0xFF51, true, 0}, {0xFF51, false, 0}};
const std::vector<PostedEvent> kRight = {{0xFF53, true, 0}, {0xFF53, false, 0}};

struct KeyCase {
  std::vector<std::string> args;
  std::string result;
  std::vector<PostedEvent> sent;
};

TEST_F(TestSwitches, FirstKeySwitchWaitsThenPressesAndBeatsTheLoginItemSwitches) {
  // Only the first --send-key counts, even after login-item switches, and nothing else runs. An
  // empty or padded value writes an error and presses nothing. Every run still waits 800 ms
  // exactly once.
  const std::vector<KeyCase> cases = {
      {{"/usr/bin/quorvane", "--send-key=right"}, "ok", kRight},
      {{"/usr/bin/quorvane", "--send-key="}, "error: 不支持的演示按键", {}},
      {{"/usr/bin/quorvane", "--send-key= right"}, "error: 不支持的演示按键", {}},
      {{"/usr/bin/quorvane", "--send-key=left", "--send-key=right"}, "ok", kLeft},
      {{"/usr/bin/quorvane", "--autostart-status", "--autostart-on", "--send-key=left", "--autostart-off"}, "ok", kLeft},
      {{"--send-key=left"}, "ok", kLeft},  // the program path is an argument like the others
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.args.back());
    // The fakes are shared across the loop, so their records are cleared for each case.
    injectors.events.clear();
    waits.clear();
    shell.exit_status.reset();
    ASSERT_TRUE(run(c.args));
    EXPECT_EQ(sendkey_file(), c.result);
    EXPECT_EQ(injectors.events, c.sent);
    EXPECT_EQ(waits, (std::vector{800ms}));
    EXPECT_EQ(shell.exit_status, 0);
    EXPECT_EQ(autostart_file(), std::nullopt);
    EXPECT_FALSE(entry_exists());
  }
  EXPECT_EQ(waits_before_make, (std::vector{800ms}));  // the wait came before the injector
}

TEST_F(TestSwitches, KeyFailuresGoIntoTheFileAndStillExitZero) {
  // A Mac injector without trust gives NO_ACCESSIBILITY after being made once with prompt set. An
  // event that fails to post gives the simulating-input message. Either way the exit status stays
  // 0.
  injectors.keys = KeySet::Mac;
  injectors.trusted = false;
  ASSERT_TRUE(run({"q", "--send-key=f5"}));
  EXPECT_EQ(sendkey_file(), "error: NO_ACCESSIBILITY");
  EXPECT_EQ(injectors.made.size(), 1u);
  EXPECT_TRUE(injectors.made[0].prompt);

  injectors.trusted = true;
  injectors.failing_event = PostedEvent{0x24, true, 0};
  ASSERT_TRUE(run({"q", "--send-key=f5"}));
  EXPECT_EQ(sendkey_file(), "error: simulating input failed: (failed creating event to press the key)");
  EXPECT_EQ(shell.exit_status, 0);
}

struct LoginCase {
  std::vector<std::string> args;
  std::string result;
  bool entry_after;
};

TEST_F(TestSwitches, OnBeatsOffBeatsStatusAndEachWritesTheStateReadBack) {
  // On beats off, and off beats status, whatever their order. The file gets the state queried
  // afterwards. The cases run in sequence on one entry, so each starts from the previous case's
  // state.
  const std::vector<LoginCase> cases = {
      {{"q", "--autostart-status"}, "false", false},
      {{"q", "--autostart-off", "--autostart-on"}, "true", true},
      {{"q", "--autostart-status"}, "true", true},
      {{"q", "--autostart-off", "--autostart-status"}, "false", false},
      {{"q", "--autostart-status", "--autostart-on", "--autostart-off"}, "true", true},
      {{"q", "--autostart-off"}, "false", false},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    shell.exit_status.reset();
    ASSERT_TRUE(run(c.args));
    EXPECT_EQ(autostart_file(), c.result);
    EXPECT_EQ(entry_exists(), c.entry_after);
    EXPECT_EQ(shell.exit_status, 0);
  }
  EXPECT_EQ(sendkey_file(), std::nullopt);
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(injectors.made.empty());
}

TEST_F(TestSwitches, LoginItemFailuresAndAnUnreadableStateGoIntoTheFile) {
  const std::string missing = (root / "moved-away").string();
  auto moved = make_xdg_autostart({"Quorvane", missing, "--autostart"},
                                  [this] { return std::optional<std::string>((root / "home").string()); });
  app.login_item = moved.get();
  // A longer leftover would show as trailing text if the file were only overwritten in part.
  write_file(root / "tmp" / kAutostartResultFile, "a much longer result from an earlier run");
  ASSERT_TRUE(run({"q", "--autostart-on"}));
  EXPECT_EQ(autostart_file(), "error: app path doesn't exist: " + missing);
  EXPECT_EQ(shell.exit_status, 0);

  UnreadableLoginItem unreadable;
  app.login_item = &unreadable;
  // Enabling succeeds here, but the failed query is reported as false.
  ASSERT_TRUE(run({"q", "--autostart-on"}));
  EXPECT_EQ(autostart_file(), "false");  // replaced whole, not overwritten in part
  ASSERT_TRUE(run({"q", "--autostart-status"}));
  EXPECT_EQ(autostart_file(), "false");
}

TEST_F(TestSwitches, NearMissesAreNoSwitches) {
  // Only exact matches count: a missing =, a different spelling or case, a trailing space, a
  // single dash and the bare --autostart all run nothing. Nothing is written, waited on or made.
  for (const std::string arg : {"--send-key", "--send-keys=up", "--Send-key=up", "-send-key=up", "--autostart-onx",
                                "--autostart-on ", "--autostart", "--AUTOSTART-ON", "autostart-status", ""}) {
    SCOPED_TRACE("\"" + arg + "\"");
    EXPECT_FALSE(run({"q", arg}));
  }
  EXPECT_FALSE(shell.exit_status.has_value());
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(injectors.made.empty());
  EXPECT_TRUE(fs::is_empty(root / "tmp"));
  EXPECT_FALSE(entry_exists());
}

TEST_F(TestSwitches, AnUnwritableTemporaryDirectoryOnlyLosesTheFile) {
  // A missing TMPDIR only loses the result file. The key is still pressed, the entry is still
  // made, and the directory is not created.
  tmpdir->set((root / "does-not-exist").string());
  ASSERT_TRUE(run({"q", "--send-key=right"}));
  EXPECT_EQ(injectors.events, kRight);
  ASSERT_TRUE(run({"q", "--autostart-on"}));
  EXPECT_TRUE(entry_exists());
  EXPECT_EQ(shell.exit_status, 0);
  EXPECT_FALSE(fs::exists(root / "does-not-exist"));
}

TEST_F(TestSwitches, TemporaryDirectoryFallsBackToTmp) {
  tmpdir->set(std::nullopt);
  // TMPDIR is used unless it is unset or empty; otherwise the result is /tmp.
  EXPECT_EQ(result_directory(), "/tmp");
  tmpdir->set("");
  EXPECT_EQ(result_directory(), "/tmp");
  tmpdir->set("/var/tmp");
  EXPECT_EQ(result_directory(), "/var/tmp");
}

// The fallback /tmp is shared by every user: a link planted at the result's name must not
// lead the write anywhere else.
TEST_F(TestSwitches, ALinkPlantedAtTheResultNameIsNotFollowed) {
  const fs::path victim = root / "victim";
  write_file(victim, "precious");
  // One link points at an existing file and the other dangles; both must be replaced rather than
  // written through.
  fs::create_symlink(victim, root / "tmp" / kSendKeyResultFile);
  fs::create_symlink(root / "tmp" / "dangling", root / "tmp" / kAutostartResultFile);

  ASSERT_TRUE(run({"q", "--send-key=right"}));
  ASSERT_TRUE(run({"q", "--autostart-status"}));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tmp" / "dangling")));
  EXPECT_EQ(shell.exit_status, 0);
}

}  // namespace
}  // namespace quorvane
