#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>

#include "core/single_instance.h"
#include "hang_limit.h"
#include "scoped_env.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using Outcome = SingleInstanceGuard::Outcome;

const std::string kUid = std::to_string(::getuid());
constexpr uid_t kNobody = 65534;

TEST(SingleInstanceMessage, FoldersAreTheRuntimeFolderThenTheUsersOwnInTheTemporaryThenInTheCacheFolder) {
  EXPECT_EQ(single_instance_name("cn.morvek-vantrelix.receiver"), "cn_morvek_vantrelix_receiver");
  struct Case {
    std::optional<std::string> runtime, tmp, cache, home;
    std::vector<std::string> folders;
  };
  const std::string own = "/a_b_c-" + kUid;
  const Case cases[] = {
      {"/run/user/1000", std::nullopt, std::nullopt, "/home/u",
       {"/run/user/1000", "/tmp" + own, "/home/u/.cache/a-b.c"}},
      {"/run/user/1000/", "/var/tmp/", "/c/", "/home/u", {"/run/user/1000", "/var/tmp" + own, "/c/a-b.c"}},
      // Unset, empty or relative: only folders of the user's own, never a fixed shared name, nor
      // one that depends on the working folder.
      {std::nullopt, std::nullopt, std::nullopt, "/home/u/", {"/tmp" + own, "/home/u/.cache/a-b.c"}},
      {"", "", "", "/h", {"/tmp" + own, "/h/.cache/a-b.c"}},
      {"run/user/1000", "tmp", "cache", "home", {"/tmp" + own}},
  };
  for (const Case& c : cases) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv tmp("TMPDIR", c.tmp);
    ScopedEnv cache("XDG_CACHE_HOME", c.cache);
    ScopedEnv home("HOME", c.home);
    std::vector<GuardFolder> folders = single_instance_folders("a-b.c");
    std::vector<std::string> paths;
    for (const GuardFolder& f : folders) paths.push_back(f.path);
    EXPECT_EQ(paths, c.folders) << c.runtime.value_or("(unset)");
    // Only the folders of the user's own are made; a missing runtime folder is passed over.
    for (const GuardFolder& f : folders) {
      EXPECT_EQ(f.create, f.path != "/run/user/1000") << f.path;
    }
  }
}

TEST(SingleInstanceMessage, WireFormatIsCwdTwoNulsThenArgumentsJoinedByNul) {
  using namespace std::string_literals;
  EXPECT_EQ(encode_instance_message({"/home/u", {"/usr/bin/quorvane", "--autostart"}}),
            "/home/u\0\0/usr/bin/quorvane\0--autostart"s);
  EXPECT_EQ(encode_instance_message({"", {"q"}}), "\0\0q"s);
  // Invalid UTF-8 becomes U+FFFD.
  EXPECT_EQ(encode_instance_message({"/d\xff", {"a\xc3"}}), "/d\xEF\xBF\xBD\0\0a\xEF\xBF\xBD"s);
}

TEST(SingleInstanceMessage, DecodeSplitsAtTheFirstTwoNuls) {
  using namespace std::string_literals;
  InstanceMessage m = decode_instance_message("/w\0\0prog\0\0--x"s);
  EXPECT_EQ(m.cwd, "/w");
  EXPECT_EQ(m.args, (std::vector<std::string>{"prog", "", "--x"}));
  m = decode_instance_message("\0\0prog"s);
  EXPECT_EQ(m.cwd, "");
  EXPECT_EQ(m.args, (std::vector<std::string>{"prog"}));
}

// A socket bound at the path. listening: a copy that takes no lock (of an earlier release) runs
// there; otherwise it is what a copy that crashed leaves: connecting is refused.
int bind_socket(const std::string& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

fs::path short_temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "qv-si-XXXXXX").string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

class Guard : public ::testing::Test {
 public:
  std::string name = "qv_test";
  fs::path dir = short_temp_folder();  // socket addresses are short
  fs::path runtime = dir / "run";
  std::string socket = (runtime / "qv_test_si.sock").string();
  std::vector<GuardFolder> folders{{runtime.string(), false}, {(dir / "own").string(), true}};

  void SetUp() override {
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir); }

  Outcome start(std::unique_ptr<SingleInstanceGuard>& guard, InstanceMessage message = {"", {"prog"}}) {
    return SingleInstanceGuard::start(folders, name, message, guard);
  }
};

TEST_F(Guard, FirstRunsSecondHandsOverItsMessageAndTheLiveSocketStays) {
  std::unique_ptr<SingleInstanceGuard> first;
  ASSERT_EQ(start(first, {"/a", {"prog"}}), Outcome::RunningCopy);
  std::promise<InstanceMessage> got;
  first->serve([&](InstanceMessage m) { got.set_value(std::move(m)); });
  const ino_t listening = inode(socket);
  ASSERT_NE(listening, 0u);

  std::unique_ptr<SingleInstanceGuard> second;
  EXPECT_EQ(start(second, {"/cwd", {"prog", "--autostart"}}), Outcome::HandedOver);
  EXPECT_EQ(second, nullptr);
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(kHangLimit), std::future_status::ready);
  InstanceMessage m = future.get();
  EXPECT_EQ(m.cwd, "/cwd");
  EXPECT_EQ(m.args, (std::vector<std::string>{"prog", "--autostart"}));
  EXPECT_EQ(inode(socket), listening);
  first.reset();  // stops the accepting thread and joins it
}

// Whatever lies in the way, one copy runs, where it can make its socket, and a second one hands
// over to it.
TEST_F(Guard, WhatLiesInTheWayNeverLetsASecondCopyRun) {
  struct Case {
    const char* what;
    std::function<void(Guard&)> arrange;
    Outcome second;
    std::string folder;  // of the lock: "run" or "own"
  };
  const Case cases[] = {
      {"a socket left by a copy that crashed", [](Guard& g) { ::close(bind_socket(g.socket, false)); },
       Outcome::HandedOver, "run"},
      {"the runtime folder is missing", [](Guard& g) { fs::remove(g.runtime); }, Outcome::HandedOver, "own"},
      {"the runtime folder is a regular file",
       [](Guard& g) {
         fs::remove(g.runtime);
         std::ofstream(g.runtime) << "x";
       },
       Outcome::HandedOver, "own"},
      {"others may write to the runtime folder", [](Guard& g) { fs::permissions(g.runtime, fs::perms::all); },
       Outcome::HandedOver, "own"},
      {"a folder lies at the lock's path", [](Guard& g) { fs::create_directory(g.runtime / "qv_test_si.lock"); },
       Outcome::HandedOver, "own"},
      {"an empty folder lies at the socket path", [](Guard& g) { fs::create_directory(g.socket); },
       Outcome::HandedOver, "run"},
      {"a dangling link lies at the socket path", [](Guard& g) { fs::create_symlink(g.dir / "nowhere", g.socket); },
       Outcome::HandedOver, "run"},
      {"a regular file lies at the socket path", [](Guard& g) { std::ofstream(g.socket) << "x"; },
       Outcome::HandedOver, "run"},
      {"a folder with files lies at the socket path",
       [](Guard& g) {
         fs::create_directory(g.socket);
         std::ofstream(g.socket + "/f") << "x";
       },
       Outcome::HandedOver, "own"},
      {"the socket path is too long for an address",
       [](Guard& g) {
         g.runtime = g.dir / std::string(120, 'x');
         g.folders.front().path = g.runtime.string();
         fs::create_directories(g.runtime);
         fs::permissions(g.runtime, fs::perms::owner_all);
       },
       Outcome::HandedOver, std::string(120, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directory(dir);
    SetUp();
    folders = {{runtime.string(), false}, {(dir / "own").string(), true}};
    c.arrange(*this);

    std::unique_ptr<SingleInstanceGuard> first, second;
    EXPECT_EQ(start(first), Outcome::RunningCopy);
    if (!first) continue;
    std::promise<void> heard;
    first->serve([&](InstanceMessage) { heard.set_value(); });
    EXPECT_TRUE(fs::exists(dir / c.folder / "qv_test_si.lock"));
    EXPECT_EQ(start(second), c.second);
    EXPECT_EQ(second, nullptr);
    if (c.second == Outcome::HandedOver) {
      EXPECT_EQ(heard.get_future().wait_for(kHangLimit), std::future_status::ready);
    }
    // Once the running copy has ended, the next start runs.
    first.reset();
    EXPECT_EQ(start(second), Outcome::RunningCopy);
  }
}

// With no folder to hold the lock, the receiver starts as it did before it had one.
TEST_F(Guard, ALinkPlantedAtTheNameOfTheUsersOwnFolderIsNotFollowed) {
  fs::create_directory(dir / "elsewhere", runtime);
  fs::create_directory_symlink(dir / "elsewhere", dir / "own");
  fs::remove(runtime);
  std::unique_ptr<SingleInstanceGuard> guard;
  EXPECT_EQ(start(guard), Outcome::Unguarded);
  EXPECT_EQ(guard, nullptr);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(Guard, FoldersOfAnotherUserAreNotUsed) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root for folders of another user";
  // The runtime folder of the user before su, and a folder at the name of the user's own.
  const fs::path own = dir / "own";
  fs::create_directory(own);
  ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  std::unique_ptr<SingleInstanceGuard> guard;
  EXPECT_EQ(start(guard), Outcome::Unguarded);
  EXPECT_TRUE(fs::is_empty(runtime));
  EXPECT_TRUE(fs::is_empty(own));
  ASSERT_EQ(::chown(own.c_str(), 0, 0), 0);
  EXPECT_EQ(start(guard), Outcome::RunningCopy);
  EXPECT_TRUE(fs::exists(own / "qv_test_si.lock"));
}

// A folder of the user's own that cannot be written, holding the lock files of an earlier run:
// the lock could be had there, but not the socket.
// While it lives, the calling thread (and the threads it starts) meets permission bits as a
// normal user does, though it runs as root: root's power to pass over them is put aside.
class PermissionBitsHold {
 public:
  PermissionBitsHold() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    held_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~PermissionBitsHold() {
    if (held_) ::syscall(SYS_capset, &header_, saved_);
  }
  bool held() const { return held_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool held_ = false;
};

TEST_F(Guard, AFolderWhereTheSocketCannotBeMadeIsNotUsedThoughItHoldsLockFiles) {
  PermissionBitsHold as_normal_user;
  ASSERT_TRUE(as_normal_user.held());
  std::unique_ptr<SingleInstanceGuard> first, second;
  ASSERT_EQ(start(first), Outcome::RunningCopy);
  first.reset();
  fs::remove(socket);
  fs::permissions(runtime, fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_EQ(start(first), Outcome::RunningCopy);
  std::promise<void> heard;
  first->serve([&](InstanceMessage) { heard.set_value(); });
  EXPECT_TRUE(fs::exists(dir / "own" / "qv_test_si.lock"));
  EXPECT_EQ(start(second), Outcome::HandedOver);
  EXPECT_EQ(heard.get_future().wait_for(kHangLimit), std::future_status::ready);
  fs::permissions(runtime, fs::perms::owner_all);
}

// A process that holds the lock but listens nowhere (it hangs, or its socket failed): a start
// can neither run nor hand over.
TEST_F(Guard, ALockHolderThatTakesNoMessagesLeavesTheStartNothingToDo) {
  const int held = ::open((runtime / "qv_test_si.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::unique_ptr<SingleInstanceGuard> guard;
  EXPECT_EQ(start(guard), Outcome::Unreachable);
  EXPECT_EQ(guard, nullptr);
  ::close(held);
  EXPECT_EQ(start(guard), Outcome::RunningCopy);
}

// Without a runtime folder the guard is in a folder of the user's own in the temporary folder,
// or, where something else has that name (another user can make it first), in the user's cache
// folder, which only the user can make: a second start always finds the first.
class Fallback : public Guard {
 public:
  const std::string identifier = "qv-test";
  fs::path own = dir / "tmp" / ("qv_test-" + kUid);
  fs::path cache = dir / "home" / ".cache" / identifier;
  ScopedEnv runtime_unset{"XDG_RUNTIME_DIR", std::nullopt};
  ScopedEnv tmp{"TMPDIR", (dir / "tmp").string()};
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv cache_unset{"XDG_CACHE_HOME", std::nullopt};

  void SetUp() override {
    fs::create_directories(dir / "tmp");
    folders = single_instance_folders(identifier);
  }

  // Two starts: the first runs with its lock in `expected`, the second hands over to it.
  void expect_guard_in(const fs::path& expected) {
    std::unique_ptr<SingleInstanceGuard> first, second;
    ASSERT_EQ(start(first), Outcome::RunningCopy);
    std::promise<void> heard;
    first->serve([&](InstanceMessage) { heard.set_value(); });
    EXPECT_TRUE(fs::exists(expected / "qv_test_si.lock")) << expected;
    EXPECT_EQ(start(second), Outcome::HandedOver);
    EXPECT_EQ(heard.get_future().wait_for(kHangLimit), std::future_status::ready);
  }
};

TEST_F(Fallback, WhereTheNameInTheTemporaryFolderIsNotTheUsersOwnTheGuardIsInTheCacheFolder) {
  struct Case {
    const char* what;
    std::function<void(Fallback&)> arrange;
    bool in_cache;
  };
  const Case cases[] = {
      {"nothing at the name", [](Fallback&) {}, false},
      {"a folder that others may write to",
       [](Fallback& f) {
         fs::create_directory(f.own);
         fs::permissions(f.own, fs::perms::all);
       },
       true},
      {"a link to a folder of the user's",
       [](Fallback& f) {
         fs::create_directory(f.dir / "elsewhere");
         fs::create_directory_symlink(f.dir / "elsewhere", f.own);
       },
       true},
      {"a regular file", [](Fallback& f) { std::ofstream(f.own) << "x"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    SetUp();
    c.arrange(*this);
    expect_guard_in(c.in_cache ? cache : own);
    if (fs::exists(dir / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    }
  }
}

TEST_F(Fallback, AnotherUsersFolderAtTheNameInTheTemporaryFolderSendsTheGuardToTheCacheFolder) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root for a folder of another user";
  fs::create_directory(own);
  fs::permissions(own, fs::perms::owner_all);
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  expect_guard_in(cache);
  EXPECT_TRUE(fs::is_empty(own));
}

// A copy of an earlier release takes no lock: the start that gets the lock finds it at the
// socket, hands over, and leaves its socket alone.
TEST_F(Guard, ACopyThatTakesNoLockIsHandedOverToAndItsSocketStays) {
  const int listener = bind_socket(socket, true);
  const ino_t live = inode(socket);
  std::unique_ptr<SingleInstanceGuard> guard;
  EXPECT_EQ(start(guard, {"/w", {"prog"}}), Outcome::HandedOver);
  const int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  char buf[64];
  const ssize_t n = ::read(conn, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), encode_instance_message({"/w", {"prog"}}));
  ::close(conn);
  ::close(listener);
  EXPECT_EQ(inode(socket), live);
}

// Starts at the same moment, over the socket of a copy that crashed: one runs, every other
// hands its message to it.
TEST_F(Guard, RacingStartsLeaveOneRunningCopyThatHearsAllOthers) {
  ::close(bind_socket(socket, false));
  constexpr int kStarts = 8;
  int go[2], report[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(done), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kStarts; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(done[1]);
      char byte;
      (void)::read(go[0], &byte, 1);  // all set off together, when the test closes its end
      std::unique_ptr<SingleInstanceGuard> guard;
      const char outcome = static_cast<char>('0' + static_cast<int>(start(guard)));
      (void)::write(report[1], &outcome, 1);
      if (guard) {
        guard->serve([&](InstanceMessage) { (void)::write(report[1], "m", 1); });
        (void)::read(done[0], &byte, 1);  // runs until the test has heard everything
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  ::close(done[0]);
  ::close(report[1]);

  std::string heard;
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (heard.size() < 2 * kStarts - 1 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{report[0], POLLIN, 0};
    char byte;
    if (::poll(&p, 1, 1000) == 1 && ::read(report[0], &byte, 1) == 1) heard += byte;
  }
  ::close(done[1]);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  ::close(report[0]);

  auto count = [&](Outcome o) { return std::count(heard.begin(), heard.end(), '0' + static_cast<int>(o)); };
  EXPECT_EQ(count(Outcome::RunningCopy), 1) << heard;
  EXPECT_EQ(count(Outcome::HandedOver), kStarts - 1) << heard;
  EXPECT_EQ(std::count(heard.begin(), heard.end(), 'm'), kStarts - 1) << heard;
}

}  // namespace
}  // namespace quorvane
