/*
 * Checks how the computer name, the system-info answer and the link openers are worked out. Most
 * tests use fakes::FakeSystem: each case fills in its utilities, files, environment and host, and
 * its ran and started lists record what was invoked. Each case passes macos_profile or
 * linux_profile, which decides where the name is looked for. The LinuxSystemTest fixture instead
 * uses the real services from make_system_services. It writes shell scripts into a fresh temporary
 * bin directory and points PATH or a profile's name source at them, so real exits, signals and odd
 * files can be exercised.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/config.h"
#include "core/sysinfo.h"
#include "fakes/system.h"
#include "hang_limit.h"
#include "scoped_env.h"
#include "odd_files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Exact argument vector the macOS profile runs for the name; it keys the fake's utilities map and
// is compared with the recorded ran list.
const std::vector<std::string> kScutil{"/usr/sbin/scutil", "--get", "ComputerName"};

// Concatenates unit the given number of times; zero or a negative count gives an empty string.
std::string repeat(const std::string& unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += unit;
  return s;
}

// Each character is three UTF-8 bytes, so the cases below show that the 64 limit counts
// characters, not bytes.
const std::string k64Chinese = repeat("电", 64);  // 192 bytes
// Seventy ASCII characters, six past the 64-character cut.
const std::string k70Latin = repeat("abcdefghij", 7);

// --- the computer's name

struct NameCase {
  const char* what;
  std::string printed;
  std::string expected;
};

TEST(ComputerName, IsTheUtilitysOutputDecodedTrimmedAndCut) {
  // Output is decoded with invalid bytes turned into U+FFFD, Unicode white space is trimmed from
  // both ends, and only then is it cut to 64 characters. In the "cut after trimming" case, cutting
  // first would keep the three blanks and only 61 characters. A truncated three-byte sequence such
  // as the trailing E7 94 becomes a single U+FFFD.
  const NameCase cases[] = {
      {"line end", "Studio Mac\n", "Studio Mac"},
      {"blanks around", " \t Studio  Mac \r\n", "Studio  Mac"},
      {"Unicode white space", "\u00A0\u3000\u2028Name\u205F\u0085\u1680", "Name"},
      {"70 characters", k70Latin + "\n", k70Latin.substr(0, 64)},
      {"64 Chinese characters", k64Chinese + "\n", k64Chinese},
      {"65 Chinese characters", k64Chinese + "电", k64Chinese},
      {"cut after trimming", "   " + k64Chinese + "x", k64Chinese},
      {"invalid UTF-8", "Bad\xFFName\xE7\x94\n", "Bad\uFFFDName\uFFFD"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeSystem system;
    system.utilities[kScutil] = c.printed;
    // Set to show that the environment is not consulted while the utility gives a name.
    system.environment["COMPUTERNAME"] = "from the environment";
    EXPECT_EQ(computer_name(system, macos_profile()), c.expected);
    // The utility runs exactly once per lookup.
    EXPECT_EQ(system.ran, std::vector<std::vector<std::string>>{kScutil});
  }
}

struct FallbackCase {
  const char* what;
  std::optional<std::string> printed;  // nothing: missing, or ended with another code
  std::map<std::string, std::string> environment;
  std::string expected;
};

TEST(ComputerName, FallsBackToTheEnvironmentWhenTheUtilityGivesNoName) {
  // COMPUTERNAME wins whenever it is set and valid UTF-8, even when empty. HOSTNAME is used only
  // when COMPUTERNAME is absent or not UTF-8. Unlike utility output, environment values are not
  // trimmed, but they are still cut to 64 characters.
  const FallbackCase cases[] = {
      {"utility fails", std::nullopt, {{"COMPUTERNAME", "Desk"}, {"HOSTNAME", "host"}}, "Desk"},
      {"only blanks", " \n\u3000\t", {{"COMPUTERNAME", "Desk"}}, "Desk"},
      {"nothing printed", "", {{"COMPUTERNAME", "Desk"}}, "Desk"},
      {"COMPUTERNAME set but empty", std::nullopt, {{"COMPUTERNAME", ""}, {"HOSTNAME", "host"}}, ""},
      {"only HOSTNAME", std::nullopt, {{"HOSTNAME", "host"}}, "host"},
      {"neither", std::nullopt, {}, ""},
      {"COMPUTERNAME not UTF-8", std::nullopt, {{"COMPUTERNAME", "D\xFF"}, {"HOSTNAME", "host"}}, "host"},
      {"both not UTF-8", std::nullopt, {{"COMPUTERNAME", "\xC0"}, {"HOSTNAME", "\xFF"}}, ""},
      {"values are not trimmed", std::nullopt, {{"COMPUTERNAME", " Desk\n"}}, " Desk\n"},
      {"values are cut", std::nullopt, {{"COMPUTERNAME", k70Latin}}, k70Latin.substr(0, 64)},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeSystem system;
    if (c.printed) system.utilities[kScutil] = *c.printed;
    system.environment = c.environment;
    EXPECT_EQ(computer_name(system, macos_profile()), c.expected);
  }
}

TEST(ComputerName, OnLinuxIsThePrettyHostNameThenTheHostName) {
  const std::vector<std::string> hostnamectl{"hostnamectl", "--pretty"};
  struct Case {
    const char* what;
    std::optional<std::string> pretty;
    std::optional<std::string> machine_info;
    std::optional<std::string> host;
    std::string expected;
  };
  // On Linux the order is hostnamectl --pretty, then PRETTY_HOSTNAME from /etc/machine-info, then
  // the host name (trimmed), then the environment. In machine-info, comments and other keys are
  // skipped, backslash escapes are undone inside double quotes, and single-quoted text is taken
  // literally. A pretty name that is empty or only blanks falls through to the next source.
  const Case cases[] = {
      {"from the host name service", "Lab Box\n", "PRETTY_HOSTNAME=Other", "lab", "Lab Box"},
      {"service cannot answer", std::nullopt, "# note\nPRETTY_HOSTNAME=\"Ann's \\\"Box\\\"\"\nICON_NAME=x\n", "lab",
       "Ann's \"Box\""},
      {"single quotes", std::nullopt, "PRETTY_HOSTNAME='A \\ B'", "lab", "A \\ B"},
      {"no pretty name set", "\n", "ICON_NAME=computer\n", "lab", "lab"},
      {"pretty name only blanks", std::nullopt, "PRETTY_HOSTNAME=\"  \"", "lab\n", "lab"},
      {"nothing on the system", std::nullopt, std::nullopt, std::nullopt, "Desk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeSystem system;
    if (c.pretty) system.utilities[hostnamectl] = *c.pretty;
    if (c.machine_info) system.files["/etc/machine-info"] = *c.machine_info;
    // An empty optional makes the host name unavailable, so the last case reaches COMPUTERNAME.
    system.host = c.host;
    system.environment["COMPUTERNAME"] = "Desk";
    EXPECT_EQ(computer_name(system, linux_profile()), c.expected);
  }
}

// --- the whole answer

TEST(SystemInfo, AutostartedOnlyForTheExactArgument) {
  // True only when some element, including the first, equals --autostart byte for byte. A
  // non-UTF-8 element elsewhere doesn't block the match, and an empty list gives false.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"/opt/quorvane", "--autostart"}, true},
      {{"--autostart"}, true},  // the program path counts too
      {{"/opt/quorvane", "\xFF", "--autostart"}, true},
      {{"/opt/quorvane"}, false},
      {{"/opt/quorvane", "--autostart=1"}, false},
      {{"/opt/quorvane", "--autostart "}, false},
      {{"/opt/quorvane", "--Autostart"}, false},
      {{"/opt/quorvane", "-autostart"}, false},
      {{}, false},
  };
  for (const auto& [args, expected] : cases) {
    fakes::FakeSystem system;
    EXPECT_EQ(system_info(args, system, linux_profile())["autostarted"], expected) << ::testing::PrintToString(args);
  }
}

TEST(SystemInfo, IsCompactWithItsMembersInNameOrder) {
  fakes::FakeSystem system;
  system.utilities[kScutil] = "Studio\n";
  system.host = "lab";
  // The expected strings fix both the compact form and the member order. On macOS the name comes
  // from scutil even though a host is set; on Linux no pretty name exists, so the host is used.
  EXPECT_EQ(system_info({"q", "--autostart"}, system, macos_profile()).dump(),
            R"({"autostarted":true,"hostname":"Studio","os":"macos","version":"2.0.0"})");
  EXPECT_EQ(system_info({"q"}, system, linux_profile()).dump(),
            R"({"autostarted":false,"hostname":"lab","os":"linux","version":"2.0.0"})");
}

TEST(SystemInfo, AsksTheSystemAgainOnEveryCall) {
  fakes::FakeSystem system;
  system.host = "first";
  App app;
  app.args = {"q"};
  app.system = &system;
  // The App overload reads through app.system on every call, so changing the fake's host between
  // calls changes the answer.
  EXPECT_EQ(system_info(app)["hostname"], "first");
  system.host = "second";
  EXPECT_EQ(system_info(app)["hostname"], "second");
  EXPECT_EQ(this_platform().os, "linux");
}

// --- the openers

TEST(Openers, StartTheOpenerWithOneLinkAndAnswerNullEvenWhenItCannotStart) {
  const std::string site(app_info::kSiteUrl);
  const std::string pane = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  for (bool can_start : {true, false}) {
    SCOPED_TRACE(can_start);
    fakes::FakeSystem system;
    system.can_start = can_start;
    EXPECT_EQ(open_site(system, macos_profile()), nullptr);
    EXPECT_EQ(open_accessibility_settings(system, macos_profile()), nullptr);
    EXPECT_EQ(open_site(system, linux_profile()), nullptr);
    EXPECT_EQ(open_accessibility_settings(system, linux_profile()), nullptr);  // no such pane: nothing starts
    EXPECT_EQ(system.started, (std::vector<std::vector<std::string>>{
                                  {"/usr/bin/open", site}, {"/usr/bin/open", pane}, {"xdg-open", site}}));
  }
}

// --- the real system, with stand-in programs

class LinuxSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's and creates a unique directory; ASSERT ends SetUp if it fails,
    // since every later path depends on root.
    char pattern[] = "/tmp/qv-sysinfo-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    fs::create_directories(root / "bin");
  }
  void TearDown() override { fs::remove_all(root); }

  // A shell script in root/bin; $QV_OUT names a file it may write to.
  fs::path program(const std::string& name, const std::string& body) {
    // The #! line lets exec run the script through /bin/sh, and owner_all lets the owner execute
    // it.
    const fs::path p = root / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  // Polls every 20 ms until the file has content or kHangLimit has passed, then returns what it
  // read. A missing file reads as empty, so the result may be empty after the deadline.
  std::string wait_for_file(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    for (;;) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      if (!text.str().empty() || std::chrono::steady_clock::now() > deadline) return text.str();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  fs::path root;
  // Created in the constructor, before SetUp runs.
  std::unique_ptr<SystemServices> system = make_system_services();
};

TEST_F(LinuxSystemTest, UtilityNameOnlyFromACleanExit) {
  struct Case {
    const char* what;
    std::string body;  // empty: no such program
    std::string expected;
  };
  // With the real services a name counts only from a clean zero exit. A non-zero exit, death by
  // signal, a missing program or text on standard error all fall back to COMPUTERNAME. The cat
  // case finishing shows the utility's standard input ends at once.
  const Case cases[] = {
      {"prints the name", "printf ' Studio \\n'", "Studio"},
      {"exit 1", "printf Studio; exit 1", "Desk"},
      {"killed by a signal", "printf Studio; kill -9 $$", "Desk"},
      {"missing", "", "Desk"},
      {"standard error is not the name", "printf Studio >&2", "Desk"},
      {"standard input is empty", "cat", "Desk"},
  };
  ScopedEnv computer("COMPUTERNAME", "Desk");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlatformProfile profile = macos_profile();
    // An empty body points at a path in bin that is never created.
    const fs::path utility = c.body.empty() ? root / "bin" / "missing" : program("scutil", c.body);
    // Replaces the profile's sources with this one utility, so no other source can supply a name.
    profile.name_sources = {NameFromUtility{{utility.string(), "--get", "ComputerName"}}};
    EXPECT_EQ(computer_name(*system, profile), c.expected);
  }
}

TEST_F(LinuxSystemTest, EnvironmentAndHostNameComeFromTheProcess) {
  ScopedEnv set("QV_PROBE", "value");
  ScopedEnv unset("QV_UNSET", std::nullopt);
  EXPECT_EQ(system->env("QV_PROBE"), "value");
  EXPECT_EQ(system->env("QV_UNSET"), std::nullopt);
  // gethostname gets one byte less than the buffer, so the zeroed last byte always ends the string
  // even if the name is cut.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(system->host_name(), std::string(name));
  EXPECT_EQ(system->read_file((root / "nothing").string()), std::nullopt);
}

TEST_F(LinuxSystemTest, ReadsOnlySmallRegularFilesAndNoOtherKindHoldsItUp) {
  const fs::path path = root / "machine-info";
  for (const OddFile& kind : odd_files()) {
    SCOPED_TRACE(kind.what);
    // Clears whatever the previous kind left, including a directory.
    fs::remove_all(path);
    kind.make(path);
    // An empty outer result means the call did not return within the hang limit; the inner one is
    // the read's own answer.
    const auto read = within_hang_limit([this, path] { return system->read_file(path.string()); });
    ASSERT_TRUE(read) << "read_file hung";
    EXPECT_EQ(*read, std::nullopt);
  }
  // A file of the largest size read, through a link, is read whole.
  const std::string largest = std::string(kSmallFileLimit - 1, 'x') + "\n";
  std::ofstream(root / "largest", std::ios::binary) << largest;
  fs::remove_all(path);
  fs::create_symlink(root / "largest", path);
  EXPECT_EQ(system->read_file(path.string()), largest);
}

TEST_F(LinuxSystemTest, ThisPlatformTakesThePrettyHostNameFromHostnamectlOnPath) {
  // The script prints only when its first argument is --pretty, and the surrounding blanks are
  // trimmed from the answer.
  program("hostnamectl", "[ \"$1\" = --pretty ] && printf '  Pretty Box \\n'");
  // Putting root/bin first on PATH makes the bare name hostnamectl resolve to the script.
  ScopedEnv path("PATH", (root / "bin").string() + ":" + std::getenv("PATH"));
  App app;
  app.system = system.get();
  EXPECT_EQ(system_info(app)["hostname"], "Pretty Box");
}

TEST_F(LinuxSystemTest, OpenSiteStartsXdgOpenWithoutWaitingAndLeavesNoChild) {
  const fs::path out = root / "opened.txt";
  // Still running when we look for children: were it ours, waitpid would find it.
  program("xdg-open", "sleep 0.2; printf '%s|' \"$@\" > \"$QV_OUT\"");
  ScopedEnv where("QV_OUT", out.string());
  ScopedEnv path("PATH", (root / "bin").string() + ":" + std::getenv("PATH"));
  App app;
  app.system = system.get();

  // Returns before the script's 0.2 s sleep ends.
  EXPECT_EQ(open_site(app), nullptr);
  // Cleared so that ECHILD can only come from this waitpid.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // the opener is not our child: no zombie to come
  EXPECT_EQ(errno, ECHILD);
  // The script writes each argument followed by a bar, so the URL and one bar mean exactly one
  // argument was passed.
  EXPECT_EQ(wait_for_file(out), std::string(app_info::kSiteUrl) + "|");
}

TEST_F(LinuxSystemTest, OpenerThatCannotStartStillAnswersNull) {
  ScopedEnv path("PATH", (root / "bin").string());  // no xdg-open here
  App app;
  app.system = system.get();
  // start reports false when the program cannot be found on PATH.
  EXPECT_FALSE(system->start({"xdg-open", "https://example.invalid"}));
  EXPECT_EQ(open_site(app), nullptr);
}

}  // namespace
}  // namespace quorvane
