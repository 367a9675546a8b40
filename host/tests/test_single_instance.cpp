#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "core/single_instance.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstanceMessage, PathIsFormedFromTheIdentifier) {
  EXPECT_EQ(single_instance_socket_path("cn.morvek.vantrelix.receiver"), "/tmp/cn_morvek_vantrelix_receiver_si.sock");
  EXPECT_EQ(single_instance_socket_path("a-b.c"), "/tmp/a_b_c_si.sock");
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
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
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

}  // namespace
}  // namespace quorvane
