#include "core/live_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace quorvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "qv-icons-";
constexpr uid_t kNobody = 65534;

fs::path temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "qv-live-XXXXXX").string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

// Another process that has made its folder in the first of `bases` where it could: it runs until
// it is killed, and never removes its folder itself.
class OtherProcess {
 public:
  explicit OtherProcess(const std::vector<std::string>& bases) {
    int report[2];
    EXPECT_EQ(::pipe(report), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      Result<LiveFolder> folder = LiveFolder::make(bases, kPrefix);
      const std::string path = folder ? folder.value().path() : "";
      (void)::write(report[1], path.data(), path.size());
      ::close(report[1]);
      ::pause();
      ::_exit(0);
    }
    ::close(report[1]);
    char buf[512];
    ssize_t n;
    while ((n = ::read(report[0], buf, sizeof buf)) > 0) path.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
  }
  ~OtherProcess() { kill(); }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string path;

 private:
  pid_t pid_ = -1;
};

class LiveFolderTest : public ::testing::Test {
 public:
  fs::path dir = temp_folder();
  fs::path run = dir / "run", tmp = dir / "tmp";
  std::vector<std::string> bases{run.string(), tmp.string()};

  void SetUp() override {
    fs::create_directory(run);
    fs::create_directory(tmp);
  }
  void TearDown() override { fs::remove_all(dir); }

  // An ended process's folder in the base, with the icon it held.
  std::string left_behind(const fs::path& base) {
    OtherProcess ended({base.string()});
    std::ofstream(fs::path(ended.path) / "icon.png") << "png";
    return ended.path;
  }
};

TEST_F(LiveFolderTest, IsMadePrivateInTheFirstBaseThatTakesItAndGoesWithItsOwner) {
  std::string path;
  {
    Result<LiveFolder> folder = LiveFolder::make(bases, kPrefix);
    ASSERT_TRUE(folder) << folder.error();
    path = folder.value().path();
    EXPECT_EQ(fs::path(path).parent_path(), run);
    EXPECT_EQ(fs::path(path).filename().string().rfind(kPrefix, 0), 0u);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
    std::ofstream(fs::path(path) / "icon.png") << "png";
  }
  EXPECT_FALSE(fs::exists(path));

  fs::remove(run);
  Result<LiveFolder> folder = LiveFolder::make(bases, kPrefix);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(fs::path(folder.value().path()).parent_path(), tmp);

  fs::remove_all(tmp);
  Result<LiveFolder> none = LiveFolder::make(bases, kPrefix);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No such file or directory");
}

TEST_F(LiveFolderTest, FoldersLeftByEndedProcessesGoWhenTheNextIsMadeAndNothingElseDoes) {
  // Each made after the one before, which it leaves alone.
  OtherProcess running({tmp.string()});
  const std::string ended_run = left_behind(run), ended_tmp = left_behind(tmp);
  // A folder that has no lock file yet (its process is making it), and a link at a folder's name
  // that leads to an ended process's folder elsewhere.
  const fs::path unlocked = tmp / (std::string(kPrefix) + "abcdef");
  fs::create_directory(unlocked);
  fs::create_directory(dir / "elsewhere");
  const std::string ended_elsewhere = left_behind(dir / "elsewhere");
  const fs::path link = run / (std::string(kPrefix) + "linked");
  fs::create_directory_symlink(ended_elsewhere, link);
  ASSERT_TRUE(fs::exists(ended_run) && fs::exists(ended_tmp) && fs::exists(running.path));

  Result<LiveFolder> folder = LiveFolder::make(bases, kPrefix);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_FALSE(fs::exists(ended_run));
  EXPECT_FALSE(fs::exists(ended_tmp));
  EXPECT_TRUE(fs::exists(running.path));
  EXPECT_TRUE(fs::exists(unlocked));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(fs::path(ended_elsewhere) / "icon.png"));

  // Once the running one ends, the next folder made takes its folder away too.
  const std::string was_running = running.path;
  running.kill();
  Result<LiveFolder> next = LiveFolder::make(bases, kPrefix);
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(fs::exists(was_running));
  EXPECT_TRUE(fs::exists(folder.value().path()));
}

TEST_F(LiveFolderTest, AFolderLeftByAnotherUserStays) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root for a folder of another user";
  const std::string theirs = left_behind(tmp);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  Result<LiveFolder> folder = LiveFolder::make(bases, kPrefix);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(fs::exists(fs::path(theirs) / "icon.png"));
}

}  // namespace
}  // namespace quorvane
