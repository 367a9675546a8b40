#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "core/single_instance.h"
#include "hang_limit.h"
#include "scoped_env.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstanceMessage, PathIsFormedFromTheIdentifierInTheRuntimeFolder) {
  struct Case {
    std::optional<std::string> runtime;
    std::string identifier, path;
  };
  const Case cases[] = {
      {"/run/user/1000", "cn.morvek.vantrelix.receiver", "/run/user/1000/cn_morvek_vantrelix_receiver_si.sock"},
      {"/run/user/1000/", "a-b.c", "/run/user/1000/a_b_c_si.sock"},
      // Unset, empty or relative: the shared /tmp.
      {std::nullopt, "cn.morvek.vantrelix.receiver", "/tmp/cn_morvek_vantrelix_receiver_si.sock"},
      {"", "a-b.c", "/tmp/a_b_c_si.sock"},
      {"run/user/1000", "a-b.c", "/tmp/a_b_c_si.sock"},
  };
  for (const Case& c : cases) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(single_instance_socket_path(c.identifier), c.path) << c.runtime.value_or("(unset)");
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

class Guard : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("qv-si-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string path = (dir / "si.sock").string();
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(Guard, FirstListensSecondHandsOverItsMessage) {
  std::unique_ptr<SingleInstanceGuard> first;
  ASSERT_EQ(SingleInstanceGuard::start(path, {"/a", {"prog"}}, first), SingleInstanceGuard::Outcome::Listening);
  std::promise<InstanceMessage> got;
  first->serve([&](InstanceMessage m) { got.set_value(std::move(m)); });

  std::unique_ptr<SingleInstanceGuard> second;
  EXPECT_EQ(SingleInstanceGuard::start(path, {"/cwd", {"prog", "--autostart"}}, second),
            SingleInstanceGuard::Outcome::HandedOver);
  EXPECT_EQ(second, nullptr);
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(kHangLimit), std::future_status::ready);
  InstanceMessage m = future.get();
  EXPECT_EQ(m.cwd, "/cwd");
  EXPECT_EQ(m.args, (std::vector<std::string>{"prog", "--autostart"}));
  first.reset();  // stops the accepting thread and joins it
}

TEST_F(Guard, StaleSocketOfAnEndedCopyIsReplaced) {
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // bound, never listened: connecting is refused, as after a crash
  }
  ASSERT_TRUE(fs::exists(path));
  std::unique_ptr<SingleInstanceGuard> guard;
  EXPECT_EQ(SingleInstanceGuard::start(path, {"", {"prog"}}, guard), SingleInstanceGuard::Outcome::Listening);
  ASSERT_NE(guard, nullptr);
}

TEST_F(Guard, OtherFailuresStartWithoutTheGuard) {
  std::unique_ptr<SingleInstanceGuard> guard;
  // The folder of the socket does not exist: connecting fails with ENOENT, listening fails.
  EXPECT_EQ(SingleInstanceGuard::start((dir / "missing" / "si.sock").string(), {"", {"p"}}, guard),
            SingleInstanceGuard::Outcome::Unguarded);
  // A path too long for a socket address.
  EXPECT_EQ(SingleInstanceGuard::start("/tmp/" + std::string(200, 'x'), {"", {"p"}}, guard),
            SingleInstanceGuard::Outcome::Unguarded);
  EXPECT_EQ(guard, nullptr);
}

TEST_F(Guard, SocketFileOfAnotherUserIsNeitherUsedNorRemoved) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
  {
    std::unique_ptr<SingleInstanceGuard> planted;
    ASSERT_EQ(SingleInstanceGuard::start(path, {"", {"p"}}, planted), SingleInstanceGuard::Outcome::Listening);
    ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
    std::unique_ptr<SingleInstanceGuard> guard;
    EXPECT_EQ(SingleInstanceGuard::start(path, {"", {"p"}}, guard), SingleInstanceGuard::Outcome::Unguarded);
  }
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
}

// What another user leaves at the fixed name in the shared /tmp does not keep a copy that has a
// runtime folder from guarding itself.
TEST_F(Guard, AFileOfAnotherUserInTmpDoesNotMatterWithARuntimeFolder) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
  const std::string identifier = "qv-test-" + std::to_string(::getpid());
  std::string planted;
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    planted = single_instance_socket_path(identifier);
  }
  ASSERT_FALSE(fs::exists(fs::symlink_status(planted)));
  struct Removed {
    std::string path;
    ~Removed() { ::unlink(path.c_str()); }
  } removed{planted};
  { std::ofstream(planted) << "not a socket"; }
  ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);

  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.string());
  std::unique_ptr<SingleInstanceGuard> first, second;
  EXPECT_EQ(SingleInstanceGuard::start(single_instance_socket_path(identifier), {"", {"p"}}, first),
            SingleInstanceGuard::Outcome::Listening);
  EXPECT_EQ(SingleInstanceGuard::start(single_instance_socket_path(identifier), {"", {"p"}}, second),
            SingleInstanceGuard::Outcome::HandedOver);
}

}  // namespace
}  // namespace quorvane
