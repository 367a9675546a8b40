#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/login_item.h"
#include "fakes/tray.h"
#include "hang_limit.h"
#include "platform/login_item.h"
#include "scoped_env.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Folder names that need every kind of quoting: the desktop entry's Exec rules, its string
// escapes, field codes, and XML's reserved characters.
const std::string kAwkwardFolder = "Apps & <Tools> \"q\" 'x' $HOME \\n `id`;|*?()#~ é";
// Adds "%" sequences, which the Exec line must escape. Only tests that never launch the entry
// through GLib use this folder.
const std::string kPercentFolder = kAwkwardFolder + " 100%f %%u";

// Returns "" when the file cannot be opened, because streaming a closed buffer inserts nothing.
// The probe wait loop relies on this.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode writes the text byte for byte and truncates any earlier content.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// status stays -1 when the program could not be spawned at all, and err then holds GLib's message.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program found on PATH with these arguments, no shell in between.
ToolRun run_tool(std::vector<std::string> args) {
  // The char pointers point into args, which outlives the spawn call.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  ToolRun r;
  GError* error = nullptr;
  // G_SPAWN_SEARCH_PATH looks the name up on PATH. status receives the raw wait status, so 0 means
  // a normal exit with code 0.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &r.status,
                    &error)) {
    r.err = error->message;
    g_error_free(error);
    return r;
  }
  r.out = out;
  r.err = err;
  g_free(out);
  g_free(err);
  return r;
}

struct Format {
  const char* name;
  std::unique_ptr<LoginItemFacility> (*make)(LoginItemSettings, HomeLookup);
  fs::path folder_in_home;  // where the file goes with XDG_CONFIG_HOME unset
  const char* extension;
  // Tests remove this folder to check that enable creates only the last level. An empty string
  // means no such folder.
  const char* parent_made_by_the_system;  // exists on every account, relative to home; may be empty
};

const Format kXdg{"XdgAutostart", make_xdg_autostart, ".config/autostart", ".desktop", ""};
const Format kLaunchAgent{"LaunchAgent", make_launch_agent, "Library/LaunchAgents", ".plist", "Library"};

// Lets gtest print a parameter by its format name.
void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

class LoginItemTest : public ::testing::TestWithParam<Format> {
 protected:
  // The program is placed before the facility is made, because the facility's settings carry the
  // program's path.
  void SetUp() override {
    char pattern[] = "/tmp/qv-login-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    home = root / "home";
    fs::create_directories(home);
    // Dereferencing the pointer tests whether the string is empty.
    if (*format().parent_made_by_the_system) fs::create_directory(home / format().parent_made_by_the_system);
    program = place_program(root / "bin");
    folder = home / format().folder_in_home;
    file = folder / (std::string("Quorvane") + format().extension);
    facility = make(program);
    app.login_item = facility.get();
    app.tray = &tray;
  }
  void TearDown() override { fs::remove_all(root); }

  const Format& format() const { return GetParam(); }

  // An empty home_dir makes the lookup return nullopt, which stands for an account without a home
  // directory. Leaving it out uses the test's home.
  std::unique_ptr<LoginItemFacility> make(const fs::path& prog, std::optional<fs::path> home_dir = {}) {
    if (!home_dir) home_dir = home;
    // The settings are the label, the program path and the single argument passed at login.
    return format().make({"Quorvane", prog.string(), "--autostart"}, [h = *home_dir]() -> std::optional<std::string> {
      if (h.empty()) return std::nullopt;
      return h.string();
    });
  }

  // An executable that writes the arguments it was started with to $QV_PROBE_OUT.
  static fs::path place_program(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path p = dir / "quorvane";
    // The script writes $0 and then each argument on its own line, so the probe shows exactly the
    // argument list the launcher built.
    write_text(p, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$QV_PROBE_OUT\"\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  // Constructed before SetUp and restored when the fixture is destroyed. With XDG_CONFIG_HOME
  // unset, the XDG file goes under folder_in_home.
  ScopedEnv no_config_home{"XDG_CONFIG_HOME", std::nullopt};
  fs::path root, home, program, folder, file;
  std::unique_ptr<LoginItemFacility> facility;
  fakes::FakeTray tray;
  App app;
};

// Switching on again rewrites identical content, so exactly one file remains. Switching off
// removes the file but keeps the folder.
TEST_P(LoginItemTest, OnTwiceMakesTheFolderAndLeavesOneFileWithTheSameContent) {
  ASSERT_FALSE(fs::exists(folder));
  Result<bool> first = set_autostart(app, true);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first.value());
  const std::string content = read_text(file);
  EXPECT_NE(content.find(program.string()), std::string::npos);

  Result<bool> second = set_autostart(app, true);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second.value());
  EXPECT_EQ(read_text(file), content);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_TRUE(autostart_enabled(app));
  EXPECT_TRUE(autostart_is_enabled(app));

  Result<bool> off = set_autostart(app, false);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_FALSE(off.value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(folder));
}

TEST_P(LoginItemTest, OffWithoutAFileSucceedsAndReadsOff) {
  for (bool folder_exists : {false, true}) {
    if (folder_exists) fs::create_directories(folder);
    Result<bool> off = set_autostart(app, false);
    ASSERT_TRUE(off.ok()) << off.error();
    EXPECT_FALSE(off.value());
    EXPECT_FALSE(autostart_enabled(app));
  }
}

// The enable happens while the program exists; the rename then makes the stored path stale.
// Switching on checks the path and fails, while switching off still removes the stale entry.
TEST_P(LoginItemTest, MovedExecutableCannotBeSwitchedOnButCanBeSwitchedOff) {
  ASSERT_TRUE(facility->enable().ok());
  fs::rename(program, root / "elsewhere");

  Result<bool> on = set_autostart(app, true);
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error(), "app path doesn't exist: " + program.string());
  EXPECT_TRUE(autostart_enabled(app));  // the old entry still names the old path

  Result<bool> off = set_autostart(app, false);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_FALSE(off.value());
  EXPECT_FALSE(fs::exists(file));

  EXPECT_EQ(set_autostart(app, true).error(), "app path doesn't exist: " + program.string());
  EXPECT_FALSE(fs::exists(file));
}

// Being enabled only means something exists at the file's name, whatever its type or content, even
// a dangling link.
TEST_P(LoginItemTest, AnyFileOfThatNameCountsAsOnAndOffRemovesIt) {
  fs::create_directories(folder);
  write_text(file, "written by someone else");
  EXPECT_TRUE(autostart_enabled(app));
  Result<bool> off = set_autostart(app, false);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_FALSE(off.value());
  EXPECT_FALSE(fs::exists(file));

  fs::create_symlink(root / "nothing", file);  // dangling, but something is there
  EXPECT_TRUE(autostart_enabled(app));
  ASSERT_TRUE(facility->disable().ok());
  EXPECT_FALSE(fs::is_symlink(file));
}

// Switching on must replace the thing at the name itself, never write through it. Opening the FIFO
// for writing would block, which is why within_hang_limit wraps the call.
TEST_P(LoginItemTest, OnReplacesWhateverLiesAtTheNameAndWritesThroughNoLink) {
  const fs::path elsewhere = root / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* elsewhere_after;  // nullptr: no file there
  };
  const Case cases[] = {
      {"a link to another file", [&] { fs::create_symlink(elsewhere, file); }, "someone else's"},
      {"a dangling link",
       [&] {
         fs::remove(elsewhere);
         fs::create_symlink(elsewhere, file);
       },
       nullptr},
      {"a FIFO", [&] { ::mkfifo(file.c_str(), 0644); }, "someone else's"},
  };
  // Restores the previous umask when the test ends. With 027, a file created as 0666 gets 0666 &
  // ~027 = 0640, the value checked below.
  struct Umask {
    mode_t old = ::umask(027);
    ~Umask() { ::umask(old); }
  } umask_027;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder and a fresh copy of the other file, so one case's
    // leftovers cannot affect the next.
    fs::remove_all(folder);
    fs::create_directories(folder);
    write_text(elsewhere, "someone else's");
    c.make();

    const std::optional<Result<bool>> on = within_hang_limit([this] { return set_autostart(app, true); });
    ASSERT_TRUE(on) << "switching on hung";
    ASSERT_TRUE(on->ok()) << on->error();
    EXPECT_TRUE(on->value());
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));  // the default ones
    EXPECT_NE(read_text(file).find(program.string()), std::string::npos);
    // Exactly one entry means the new file is in place and no temporary file was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);  // no temporary left
    if (c.elsewhere_after) {
      EXPECT_EQ(read_text(elsewhere), c.elsewhere_after);
    } else {
      EXPECT_FALSE(fs::exists(elsewhere));
    }
  }
}

// A directory at the file's name counts as on. Both switches fail with the system's error text as
// it is.
TEST_P(LoginItemTest, SystemErrorsPassThroughUnchanged) {
  fs::create_directories(file);  // a folder where the file belongs
  EXPECT_TRUE(autostart_enabled(app));
  EXPECT_EQ(set_autostart(app, true).error(), "Is a directory");
  EXPECT_EQ(set_autostart(app, false).error(), "Is a directory");
}

// Without a home, query reports the error but autostart_enabled reads false. Switching off
// succeeds with nothing to remove, and switching on fails with the same error.
TEST_P(LoginItemTest, WithoutAHomeItReadsOffAndCannotBeSwitchedOn) {
  facility = make(program, fs::path());
  app.login_item = facility.get();
  Result<bool> query = facility->query();
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(query.error(), "Failed to find home directory");
  EXPECT_FALSE(autostart_enabled(app));
  EXPECT_FALSE(autostart_is_enabled(app));

  Result<bool> off = set_autostart(app, false);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_FALSE(off.value());
  EXPECT_EQ(set_autostart(app, true).error(), "Failed to find home directory");
}

// The tray's check mark is updated only once tray_items exists. A failing tray change does not
// change set_autostart's answer. A failed switch sends no change at all.
TEST_P(LoginItemTest, TrayCheckMarkFollowsTheStateOnlyOnceTheTrayIsBuilt) {
  ASSERT_TRUE(set_autostart(app, true).ok());  // before the tray: nothing touched
  EXPECT_TRUE(tray.changes.empty());

  app.tray_items = std::make_shared<TrayItems>(TrayItems{"status", "listen", "autostart"});
  ASSERT_TRUE(set_autostart(app, false).ok());
  tray.fail_changes = true;  // a failing tray changes nothing in the answer
  Result<bool> on = set_autostart(app, true);
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(on.value());
  EXPECT_EQ(tray.changes, (std::vector<std::string>{"checked autostart false", "checked autostart true"}));

  fs::remove(program);  // a failed switch leaves the tray alone
  EXPECT_FALSE(set_autostart(app, true).ok());
  EXPECT_EQ(tray.changes.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Formats, LoginItemTest, ::testing::Values(kXdg, kLaunchAgent),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the launch agent

class LaunchAgentTest : public LoginItemTest {};

// The file must start with the exact XML, DOCTYPE and plist header. plistlib must then read it
// back into these keys in this order, with the awkward path unchanged.
TEST_P(LaunchAgentTest, IsAPropertyListThatAPlistReaderTakesBackWhole) {
  program = place_program(root / kPercentFolder);
  facility = make(program);
  ASSERT_TRUE(facility->enable().ok());

  const std::string text = read_text(file);
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                       "<plist version=\"1.0\">",
                       0),
            0u);

  // Python's plistlib parses with expat: a document that is not well-formed is refused.
  ToolRun r = run_tool({"python3", "-c",
               "import json, plistlib, sys\n"
               "with open(sys.argv[1], 'rb') as f: d = plistlib.load(f)\n"
               "print(json.dumps([[k, v] for k, v in d.items()]))",
               file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // AssociatedBundleIdentifiers is written as an empty array and RunAtLoad as true.
  const Json expected = Json::array({Json::array({"Label", "Quorvane"}),
                                     Json::array({"AssociatedBundleIdentifiers", Json::array()}),
                                     Json::array({"ProgramArguments", Json::array({program.string(), "--autostart"})}),
                                     Json::array({"RunAtLoad", true})});
  EXPECT_EQ(Json::parse(r.out), expected);
}

// With Library gone, enable fails with ENOENT's text instead of creating the parent folder.
TEST_P(LaunchAgentTest, MakesOnlyTheAgentFolderNotItsParent) {
  fs::remove(home / "Library");
  EXPECT_EQ(facility->enable().error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(home / "Library"));
}

INSTANTIATE_TEST_SUITE_P(Plist, LaunchAgentTest, ::testing::Values(kLaunchAgent),
                         [](const auto&) { return std::string("LaunchAgent"); });

// --- the XDG autostart entry

class XdgAutostartTest : public LoginItemTest {};

// A value of the entry as a reader sees it, its string escapes undone; nothing when it is not there.
std::optional<std::string> entry_value(const fs::path& entry, const char* key) {
  // Returns nullopt when the file does not load or the key is missing in the Desktop Entry group.
  GKeyFile* keys = g_key_file_new();
  std::optional<std::string> value;
  if (g_key_file_load_from_file(keys, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* text = g_key_file_get_string(keys, G_KEY_FILE_DESKTOP_GROUP, key, nullptr)) {
      value = text;
      g_free(text);
    }
  }
  g_key_file_free(keys);
  return value;
}

// The arguments of the entry's Exec line as a launcher sees them: split and unquoted, "%%"
// made "%" (no field codes in our line).
std::vector<std::string> exec_arguments(const fs::path& entry) {
  // An Exec line that is missing or fails to parse yields an empty list.
  const std::optional<std::string> exec = entry_value(entry, G_KEY_FILE_DESKTOP_KEY_EXEC);
  std::vector<std::string> args;
  gchar** argv = nullptr;
  if (exec && g_shell_parse_argv(exec->c_str(), nullptr, &argv, nullptr)) {
    for (gchar** a = argv; *a; ++a) {
      std::string arg = *a;
      // Each "%%" loses one "%", and the search resumes after the "%" that remains. For example,
      // "%%%%" becomes "%%", not "%".
      for (std::size_t i = arg.find("%%"); i != std::string::npos; i = arg.find("%%", i + 1)) arg.erase(i, 1);
      args.push_back(arg);
    }
  }
  // g_strfreev accepts the null left when parsing did not happen.
  g_strfreev(argv);
  return args;
}

// The validator must exit 0 and print nothing. The Exec line must split back into exactly the path
// and "--autostart", and TryExec must hold the raw path.
TEST_P(XdgAutostartTest, AwkwardPathGivesAValidEntryWhoseExecAndTryExecNameThatPath) {
  program = place_program(root / kPercentFolder);
  facility = make(program);
  ASSERT_TRUE(facility->enable().ok());

  ToolRun validate = run_tool({"desktop-file-validate", file.string()});
  EXPECT_EQ(validate.status, 0) << validate.out << validate.err;
  EXPECT_EQ(validate.out, "");
  EXPECT_EQ(exec_arguments(file), (std::vector<std::string>{program.string(), "--autostart"}));
  // Sessions that honour TryExec skip the entry once the program is gone.
  EXPECT_EQ(entry_value(file, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC), program.string());
}

// Launches the entry the way a session would and waits up to kHangLimit for the probe file. The
// probe must list the program path and then the argument.
TEST_P(XdgAutostartTest, SessionStartsTheProgramWithTheArgument) {
  // GLib, which GNOME's session uses, refuses an entry whose program path holds a "%"
  // (it looks the path up before expanding "%%"), so this path has every other character.
  program = place_program(root / kAwkwardFolder);
  facility = make(program);
  ASSERT_TRUE(facility->enable().ok());

  const fs::path probe = root / "probe.txt";
  ScopedEnv out("QV_PROBE_OUT", probe.string());
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  ASSERT_NE(info, nullptr);
  GError* error = nullptr;
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << error->message;
  g_object_unref(info);
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  // Polls every 20 ms because the launched program runs on its own and writes the probe later.
  while (read_text(probe).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(read_text(probe), program.string() + "\n--autostart\n");
}

// An absolute XDG_CONFIG_HOME replaces home/.config and is created with mode 0700. A relative one
// is ignored, so the entry goes under home/.config, which is also created 0700.
TEST_P(XdgAutostartTest, ConfigHomeComesFromTheEnvironmentWhenAbsolute) {
  const fs::path config = root / "config";
  ScopedEnv env("XDG_CONFIG_HOME", config.string());
  ASSERT_TRUE(facility->enable().ok());
  EXPECT_TRUE(fs::exists(config / "autostart" / "Quorvane.desktop"));
  EXPECT_EQ(fs::status(config).permissions(), fs::perms::owner_all);  // made private, as XDG asks
  EXPECT_FALSE(fs::exists(file));

  ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
  EXPECT_FALSE(autostart_enabled(app));
  ASSERT_TRUE(facility->enable().ok());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(home / ".config").permissions(), fs::perms::owner_all);
}

// A config folder that already exists keeps its mode, here 0750.
TEST_P(XdgAutostartTest, ExistingConfigHomeKeepsItsPermissions) {
  fs::create_directories(home / ".config");
  fs::permissions(home / ".config", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(facility->enable().ok());
  EXPECT_EQ(fs::status(home / ".config").permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

INSTANTIATE_TEST_SUITE_P(Desktop, XdgAutostartTest, ::testing::Values(kXdg),
                         [](const auto&) { return std::string("XdgAutostart"); });

// --- the platform lookups

TEST(UserHomeDirectory, IsHomeWhenSetAndTheUserDatabaseOtherwise) {
  {
    // A non-empty HOME is returned as it is. An empty HOME falls back to the user database, which
    // must give an absolute path.
    ScopedEnv env("HOME", "/somewhere/else");
    EXPECT_EQ(user_home_directory(), "/somewhere/else");
  }
  ScopedEnv empty("HOME", "");
  std::optional<std::string> fallback = user_home_directory();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_TRUE(fs::path(*fallback).is_absolute());
}

// The path must name this test binary as an absolute regular file, with no links left for
// fs::canonical to resolve.
TEST(CanonicalExecutablePath, IsThisTestProgramWithLinksResolved) {
  Result<std::string> path = canonical_executable_path();
  ASSERT_TRUE(path.ok()) << path.error();
  const fs::path p = path.value();
  EXPECT_TRUE(p.is_absolute());
  EXPECT_EQ(p.filename(), "test_login_item");
  EXPECT_EQ(fs::symlink_status(p).type(), fs::file_type::regular);
  EXPECT_EQ(fs::canonical(p), p);
}

}  // namespace
}  // namespace quorvane
