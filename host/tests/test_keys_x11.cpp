// Real key injection: a private Xvfb, a window of ours that holds the focus and prints every
// key it receives, and the XTest injector pressing the slide keys into it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/keys.h"
#include "hang_limit.h"
#include "scoped_env.h"
#include "platform/linux/xtest_injector.h"

extern char** environ;

namespace quorvane {
namespace {

// A child process whose standard output (or the descriptor `out_fd`) comes back through a pipe.
class Child {
 public:
  Child(std::vector<std::string> argv, int out_fd = STDOUT_FILENO) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], out_fd);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The next line of output, or "" after `timeout_ms` without one.
  std::string line(int timeout_ms = std::chrono::milliseconds(kHangLimit).count()) {
    while (buffer_.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return "";
      char chunk[256];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    const size_t end = buffer_.find('\n');
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }

  // Waits for the child to end: its exit status, or -1 when it did not exit.
  int exit_status() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> lines(size_t count) {
    std::vector<std::string> result;
    while (result.size() < count) {
      std::string next = line();
      if (next.empty()) break;
      result.push_back(next);
    }
    return result;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Xvfb on a free display, which it reports through -displayfd; DISPLAY points at it.
class Xserver {
 public:
  explicit Xserver(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<Child>(argv, 3);
    const std::string number = server_->line();
    if (!number.empty()) setenv("DISPLAY", (":" + number).c_str(), 1);
    ready_ = !number.empty();
  }
  bool ready() const { return ready_; }

 private:
  std::unique_ptr<Child> server_;
  bool ready_ = false;
};

class XTestKeys : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xserver_.ready()) << "Xvfb did not start";
    recorder_ = std::make_unique<Child>(std::vector<std::string>{QV_KEY_RECORDER});
    ASSERT_EQ(recorder_->line(), "ready");
  }

  Xserver xserver_;
  std::unique_ptr<Child> recorder_;
  XTestInjectorFactory injectors_;
};

struct Received {
  std::string command;
  std::vector<std::string> lines;
};

TEST_F(XTestKeys, EachCommandReachesTheFocusedWindow) {
  const std::vector<Received> cases = {
      {"right", {"press Right -", "release Right -"}},
      {"left", {"press Left -", "release Left -"}},
      {"up", {"press Up -", "release Up -"}},
      {"down", {"press Down -", "release Down -"}},
      {"home", {"press Home -", "release Home -"}},
      {"end", {"press End -", "release End -"}},
      {"escape", {"press Escape -", "release Escape -"}},
      {"f5", {"press F5 -", "release F5 -"}},
      {"play_current", {"press Shift_L -", "press F5 Shift", "release F5 Shift", "release Shift_L Shift"}},
      {"keynote",
       {"press Control_L -", "press Alt_L Control", "press p Control+Mod1", "release p Control+Mod1",
        "release Alt_L Control+Mod1", "release Control_L Control"}},
  };
  for (const Received& c : cases) {
    SCOPED_TRACE(c.command);
    const Status status = presentation_key(injectors_, c.command);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(recorder_->lines(c.lines.size()), c.lines);
  }
  EXPECT_EQ(recorder_->line(200), "") << "more key events than sent";
}

TEST_F(XTestKeys, PermissionAndUnknownCommandsPressNothing) {
  EXPECT_TRUE(input_permission(injectors_, true));
  EXPECT_TRUE(input_permission(injectors_, false));
  const Status status = presentation_key(injectors_, "Right");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "不支持的演示按键");
  EXPECT_EQ(recorder_->line(300), "");
}

TEST_F(XTestKeys, DropReleasesAHeldKeyAndAnUnmappedKeysymFails) {
  MadeInjector made = injectors_.make(InjectorSettings{});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<KeyInjector>>(made));
  auto injector = std::move(std::get<std::unique_ptr<KeyInjector>>(made));

  const Key snowman{0x1002603};  // U+2603: in no default keymap
  const Status status = injector->key(snowman, KeyDirection::Click);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "simulating input failed: (failed creating event to press the key)");

  ASSERT_TRUE(injector->key(Key{0xFFE1, KeyKind::Modifier}, KeyDirection::Press).ok());
  EXPECT_EQ(recorder_->line(), "press Shift_L -");
  injector.reset();
  EXPECT_EQ(recorder_->line(), "release Shift_L Shift");
}

// A key press, and the question why none can be made, both fail with `text`.
void expect_no_keys(XTestInjectorFactory& injectors, const std::string& text) {
  const Status status = presentation_key(injectors, "right");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), text);
  EXPECT_FALSE(input_permission(injectors, true));
  EXPECT_EQ(input_problem(injectors), text);
}

// A display that offers no XTEST, and one that cannot be reached, are told apart and named.
TEST(XTestConnection, SaysWhatKeepsTheKeysFromTheDisplayAndNamesIt) {
  char folder[] = "/tmp/qv-xauth-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string cookies = std::string(folder) + "/server";
  ASSERT_EQ(Child({"xauth", "-f", cookies, "add", ":0", "MIT-MAGIC-COOKIE-1", "0123456789abcdef0123456789abcdef"})
                .exit_status(),
            0);
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv authority("XAUTHORITY", std::string(folder) + "/none");  // the process holds no cookie
  Xserver guarded({"-auth", cookies});
  ASSERT_TRUE(guarded.ready());
  const std::string refusing = std::getenv("DISPLAY");
  // Without -auth the server lets every local client in. Neither server listens on TCP.
  Xserver plain({"-extension", "XTEST"});
  ASSERT_TRUE(plain.ready());
  const std::string without_xtest = std::getenv("DISPLAY");

  struct Case {
    const char* what;
    std::optional<std::string> display;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a display without XTEST", without_xtest, "NO_XTEST:" + without_xtest},
      {"a server that refuses the connection", refusing, "NO_DISPLAY:" + refusing},
      {"no server where DISPLAY points", "127.0.0.1" + without_xtest, "NO_DISPLAY:127.0.0.1" + without_xtest},
      {"DISPLAY not set", std::nullopt, "NO_DISPLAY:"},
      {"DISPLAY empty", "", "NO_DISPLAY:"},
  };
  XTestInjectorFactory injectors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    display.set(c.display);
    expect_no_keys(injectors, c.text);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quorvane
