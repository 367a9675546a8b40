/*
 * Tests the session store against a temporary home: where its data folder lies, how a session is
 * loaded and saved with the token kept in a fake credential store and the rest in session.json,
 * how the installation identifier is made and kept, and how each behaves on odd files, refused
 * flushes and a full disk. Every test runs in StoreTest, whose SetUp points HOME at a fresh folder
 * and resets the fsync and user-database replacements defined at the end of the file. Loads and
 * saves answer through callbacks; the fixture's load and save collect that answer and require it
 * before the call returns, unless the fake store is told to hold its calls.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "core/store.h"
#include "fakes/credential_store.h"
#include "hang_limit.h"
#include "json_escapes.h"
#include "scoped_env.h"
#include "odd_files.h"

namespace quorvane {
namespace {
namespace fs = std::filesystem;

// This program's fsync (below) stands in for the C library's, which the store, linked in
// statically, then calls: with an error set it fails as a file system that refuses the flush.
std::atomic<int> folder_fsync_error{0};
// Errno that fsync reports for any descriptor that is not a folder; zero lets the real flush run.
std::atomic<int> file_fsync_error{0};
// Counts every fsync of a folder, refused or not. SetUp does not reset it, so a test reads it
// before and after.
std::atomic<int> folder_fsyncs{0};

// Likewise this program's getpwuid_r: with a home set here, the user database names it (an empty
// one: the user has no entry); without, the C library's answers.
std::optional<std::string> database_home;

// A temporary HOME (and XDG_DATA_HOME unset) for each test; the environment and umask are
// put back afterwards.
class StoreTest : public ::testing::Test {
 protected:
  // mkdtemp fills the pattern in place. HOME points under the new root but is not created, so the
  // tests see which folders the store makes itself.
  void SetUp() override {
    char pattern[] = "/tmp/qv-store-XXXXXX";
    root_ = mkdtemp(pattern);
    home_.emplace("HOME", (root_ / "home").string());
    data_home_.emplace("XDG_DATA_HOME", std::nullopt);
    // A known mask keeps the modes checked below, such as 0644 for the identifier, from depending
    // on the runner's mask; the old one goes back in TearDown.
    old_umask_ = umask(022);
    // These globals outlive each test, so every test starts with the real flush and the real user
    // database.
    folder_fsync_error = 0;
    file_fsync_error = 0;
    database_home.reset();
  }
  void TearDown() override {
    umask(old_umask_);
    fs::remove_all(root_);
  }

  // The folder the store uses when XDG_DATA_HOME is unset: HOME/.local/share/ followed by the
  // application identifier.
  fs::path dir() const { return root_ / "home/.local/share" / app_info::kIdentifier; }
  fs::path session_file() const { return dir() / "session.json"; }
  fs::path temp_file() const { return dir() / "session.tmp"; }
  fs::path id_file() const { return dir() / "installation-id"; }

  // Makes the parent folders first, so a file can be placed before the store has made its folder.
  void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // Keeps the permission, setuid, setgid and sticky bits. stat follows links, and a failed stat
  // leaves the zeroed struct, giving 0.
  static unsigned mode(const fs::path& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  // The answers of a load and a save, with a credential store that answers at once.
  Json load() {
    std::optional<Json> answer;
    // The fake store answers at once unless held, so the answer is set by the time load_session
    // returns.
    load_session(store, [&answer](Json session) { answer = std::move(session); });
    EXPECT_TRUE(answer.has_value()) << "load_session did not answer";
    // A missing answer becomes a JSON string, which then fails the caller's comparison as well.
    return answer.value_or("(no answer)");
  }
  Status save(const Json& session) {
    std::optional<Status> answer;
    save_session(store, session, [&answer](Status saved) { answer = std::move(saved); });
    EXPECT_TRUE(answer.has_value()) << "save_session did not answer";
    return answer.value_or(fail("(no answer)"));
  }

  fs::path root_;
  // The fake credential store. Tests set its entry and its error texts, and read back what was
  // stored and how often it was read.
  FakeCredentialStore store;

 private:
  // Held in optionals so they are set in SetUp and put the environment back when the fixture is
  // destroyed.
  std::optional<ScopedEnv> home_;
  std::optional<ScopedEnv> data_home_;
  mode_t old_umask_ = 0;
};

// The token is non-ASCII so the tests show it reaching the credential store whole; did and
// want_listen are what goes into the file.
const Json kRecord = Json::parse(R"({"want_listen":true,"token":"tök-1","did":42})");

// An array nested `levels` deep.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// --- data_file ---

TEST_F(StoreTest, DataFileFollowsXdgDataHomeElseHomeAndCreatesTheDirectory) {
  struct Case {
    const char* xdg;  // nullptr: unset
    fs::path base;
  };
  // None of these is an absolute path, so each falls back to HOME.
  const Case cases[] = {
      {nullptr, root_ / "home/.local/share"},
      {"", root_ / "home/.local/share"},
      {"relative/data", root_ / "home/.local/share"},  // not absolute: ignored
  };
  // With mask 027 a folder made with 0777 gets 0777 & ~027 = 0750, the mode checked below.
  umask(027);
  for (const Case& c : cases) {
    if (c.xdg) setenv("XDG_DATA_HOME", c.xdg, 1);
    else unsetenv("XDG_DATA_HOME");
    const Result<fs::path> path = data_file("x.json");
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(path.value(), c.base / app_info::kIdentifier / "x.json") << (c.xdg ? c.xdg : "unset");
  }
  // None of deep/er/data exists yet; data_file makes every level, and each gets 0750.
  setenv("XDG_DATA_HOME", (root_ / "deep/er/data").c_str(), 1);
  const Result<fs::path> path = data_file("x.json");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path.value(), root_ / "deep/er/data" / app_info::kIdentifier / "x.json");
  EXPECT_TRUE(fs::is_directory(path.value().parent_path()));
  EXPECT_EQ(mode(path.value().parent_path()), 0750u);
  EXPECT_EQ(mode(root_ / "deep/er"), 0750u);
  // Only the folder is made, never the file.
  EXPECT_FALSE(fs::exists(path.value()));
}

TEST_F(StoreTest, WithoutHomeTheUserDatabaseNamesTheHomeElseEveryOperationSaysUnknownPath) {
  // Runs once with HOME unset and once with HOME empty; both must fall back to the user database.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(home ? "HOME empty" : "HOME unset");
    if (home) setenv("HOME", home, 1);
    else unsetenv("HOME");
    // Removed so the listed home is made afresh on each pass.
    fs::remove_all(root_ / "listed");
    // The getpwuid_r at the end of the file now names this folder as the home.
    database_home = (root_ / "listed").string();
    const Result<fs::path> path = data_file("session.json");
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(path.value(), root_ / "listed/.local/share" / app_info::kIdentifier / "session.json");
    ASSERT_TRUE(save(kRecord).ok());
    EXPECT_EQ(load(), kRecord);
    EXPECT_TRUE(device_id().ok());

    // An empty home makes getpwuid_r report no entry, so no home can be found at all.
    database_home = "";
    // A fresh fake, so the entry check below sees only this pass.
    store = FakeCredentialStore{};
    EXPECT_EQ(data_file("session.json").error(), "unknown path");
    EXPECT_EQ(load(), nullptr);
    EXPECT_EQ(save(kRecord).error(), "unknown path");
    EXPECT_EQ(device_id().error(), "unknown path");
    // The failed save never reached the credential store.
    EXPECT_FALSE(store.entry);
  }
}

TEST_F(StoreTest, AFileInPlaceOfTheDirectoryFailsWithTheSystemsText) {
  // A regular file where the data folder belongs; the error is the system's text for ENOTDIR.
  put(dir(), "not a directory");
  const Result<fs::path> path = data_file("session.json");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error(), "Not a directory");
  EXPECT_EQ(load(), nullptr);
  EXPECT_EQ(save(kRecord).error(), "Not a directory");
  EXPECT_EQ(device_id().error(), "Not a directory");
  EXPECT_FALSE(store.entry);  // the failed save touched nothing
}

// --- load_session ---

TEST_F(StoreTest, LoadReadsExactlyOneJsonValueAndAddsTheStoredToken) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no session.json
    Json expected;
  };
  // Only a file that holds exactly one UTF-8 JSON value, with nothing but whitespace around it,
  // loads; everything else reads as null.
  const Case cases[] = {
      {std::nullopt, nullptr},
      {"", nullptr},
      {"null", nullptr},
      {"not json", nullptr},
      {R"({"did":1} x)", nullptr},
      {R"({"did":1}{"did":2})", nullptr},
      {std::string("{\"did\":1}\0{\"did\":2}", 19), nullptr},
      {"\xEF\xBB\xBF{\"did\":1}", nullptr},  // a BOM before the value
      {"{\"did\":1,\"n\":\"\xC3\x28\"}", nullptr},  // not UTF-8
      {"[1,\"a\",{\"token\":\"t\"}]", Json::parse(R"([1,"a",{"token":"t"}])")},
      {"3.5", 3.5},
      {nested(100000), nullptr},  // would overflow the stack of whoever writes it out
      {nested(100), Json::parse(nested(100))},
      {" \n{\"want_listen\":false,\"did\":7}\r\n\t", Json::parse(R"({"did":7,"token":"stored","want_listen":false})")},
  };
  // The stored token is added only to an object: the array case comes back unchanged and the last
  // case gains token "stored".
  store.entry = "stored";
  for (const Case& c : cases) {
    fs::remove(session_file());
    if (c.file) put(session_file(), *c.file);
    EXPECT_EQ(load(), c.expected) << (c.file ? *c.file : "(missing)");
  }
}

TEST_F(StoreTest, LoadReadsEscapesOfSurrogatesAsTheRelayDoes) {
  // Shared cases; a case without a value is one the loader must reject, which reads as null.
  for (const auto& c : test_support::surrogate_escape_cases()) {
    put(session_file(), c.text);
    EXPECT_EQ(load(), c.value.value_or(nullptr)) << c.text;
  }
}

TEST_F(StoreTest, OnlySmallRegularFilesAreReadAndNoOtherKindHoldsUpALoadOrTheId) {
  store.entry = "stored";
  // Each odd kind is made at both the session path and the identifier path.
  for (const OddFile& kind : odd_files()) {
    SCOPED_TRACE(kind.what);
    fs::remove_all(dir());
    fs::create_directories(dir());
    kind.make(session_file());
    kind.make(id_file());
    // Recorded so the checks below can show that neither call replaced or removed what lay there.
    const fs::file_type type = fs::symlink_status(id_file()).type();

    // An empty optional means the call had not returned within kHangLimit.
    const std::optional<Json> loaded = within_hang_limit([this] { return load(); });
    ASSERT_TRUE(loaded) << "load_session hung";
    EXPECT_EQ(*loaded, nullptr);  // as a file that cannot be read

    const std::optional<Result<std::string>> id = within_hang_limit([] { return device_id(); });
    ASSERT_TRUE(id) << "device_id hung";
    // A dangling link is the kind whose read fails with ENOENT.
    if (kind.read_error == ENOENT) {
      // A dangling link reads as no file: the new identifier replaces the link, not written through it.
      ASSERT_TRUE(id->ok()) << id->error();
      EXPECT_EQ(get(id_file()), id->value());
      EXPECT_EQ(fs::symlink_status(id_file()).type(), fs::file_type::regular);
    } else {
      ASSERT_FALSE(id->ok()) << id->value();
      // Any other kind fails the identifier with the system's text for its read error and leaves
      // it in place.
      EXPECT_EQ(id->error(), std::strerror(kind.read_error));
      EXPECT_EQ(fs::symlink_status(id_file()).type(), type);
    }
    EXPECT_EQ(fs::symlink_status(session_file()).type(), type);
    EXPECT_FALSE(fs::exists(dir() / "nowhere"));
  }

  // A link to a regular file is read through; one to a file without an identifier is replaced,
  // and that file is left as it was.
  const std::string stored_id = "00112233445566778899aabbccddeeff";
  fs::remove_all(dir());
  fs::create_directories(dir());
  put(root_ / "record", R"({"did":7})");
  put(root_ / "id", stored_id);
  fs::create_symlink(root_ / "record", session_file());
  fs::create_symlink(root_ / "id", id_file());
  // The link is read through, and the stored token is added.
  EXPECT_EQ(load(), Json::parse(R"({"did":7,"token":"stored"})"));
  EXPECT_EQ(device_id().value(), stored_id);
  // A valid identifier behind a link is kept, and so is the link.
  EXPECT_TRUE(fs::is_symlink(id_file()));
  // Once the target holds no identifier, device_id writes a regular file in place of the link and
  // leaves the target's text alone.
  put(root_ / "id", "abc");
  EXPECT_NE(device_id().value(), "abc");
  EXPECT_FALSE(fs::is_symlink(id_file()));
  EXPECT_EQ(get(root_ / "id"), "abc");
}

TEST_F(StoreTest, LoadWithoutAUsableEntryGivesTheRecordWithoutToken) {
  put(session_file(), R"({"did":7,"want_listen":true})");
  const Json bare = Json::parse(R"({"did":7,"want_listen":true})");
  // No entry in the store: the record comes back as it is in the file.
  EXPECT_EQ(load(), bare);  // no entry
  store.entry = "stored";
  // A failing store read is treated like a missing entry; the load still answers with the record.
  store.read_error = "keyring locked";
  EXPECT_EQ(load(), bare);
}

TEST_F(StoreTest, LegacyFileTokenWinsAndTheNextSaveMovesItToTheStore) {
  put(session_file(), R"({"did":1,"token":"old","want_listen":false})");
  store.entry = "other";
  // A token already in the file is used as it is, and the store is never read.
  EXPECT_EQ(load(), Json::parse(R"({"did":1,"token":"old","want_listen":false})"));
  EXPECT_EQ(store.reads, 0);

  // The save takes the token out of the file and into the store, replacing the entry "other".
  ASSERT_TRUE(save(load()).ok());
  // Keys come out sorted, so did precedes want_listen though kRecord lists it later.
  EXPECT_EQ(get(session_file()), R"({"did":1,"want_listen":false})");
  EXPECT_EQ(store.entry, "old");
}

// --- save_session ---

TEST_F(StoreTest, SaveKeepsTheTokenOnlyInTheStoreAndLoadGivesTheRecordBack) {
  // Nothing exists yet; the save has to make the folder itself.
  ASSERT_FALSE(fs::exists(dir()));
  ASSERT_TRUE(save(kRecord).ok());
  EXPECT_EQ(get(session_file()), R"({"did":42,"want_listen":true})");
  // 0600 though the 022 mask would allow 0644.
  EXPECT_EQ(mode(session_file()), 0600u);
  EXPECT_FALSE(fs::exists(temp_file()));
  EXPECT_EQ(store.entry, "tök-1");
  EXPECT_EQ(load(), kRecord);
  // The dump shows the token back among the sorted keys.
  EXPECT_EQ(load().dump(), R"({"did":42,"token":"tök-1","want_listen":true})");
}

TEST_F(StoreTest, SaveOfOtherValuesClearsTheEntryAndKeepsTheValueWhole) {
  // None of these is an object with a string token: each is written whole and the entry is
  // cleared.
  const char* values[] = {
      R"({"did":1,"token":5})",
      R"({"did":1,"token":null})",
      R"({"did":1})",
      R"([{"token":"t"}])",
      R"("text")",
      R"(false)",
  };
  for (const char* text : values) {
    store.entry = "before";
    ASSERT_TRUE(save(Json::parse(text)).ok()) << text;
    EXPECT_EQ(get(session_file()), text);
    EXPECT_FALSE(store.entry) << text;
  }
}

TEST_F(StoreTest, SaveOverwritesAStaleTempFile) {
  // Longer than the new record and group-writable: leftover bytes or a kept mode would show in the
  // checks below.
  put(temp_file(), std::string(500, 'x'));
  fs::permissions(temp_file(), fs::perms(0664));
  ASSERT_TRUE(save(kRecord).ok());
  EXPECT_EQ(get(session_file()), R"({"did":42,"want_listen":true})");
  EXPECT_EQ(mode(session_file()), 0600u);
  EXPECT_FALSE(fs::exists(temp_file()));
}

TEST_F(StoreTest, SaveMakesTheTempFileAfreshAndWritesThroughNoLink) {
  const fs::path elsewhere = root_ / "elsewhere.txt";
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* elsewhere_after;  // nullptr: no file there
  };
  const Case cases[] = {
      {"a link to another file", [&] { fs::create_symlink(elsewhere, temp_file()); }, "someone else's"},
      {"a dangling link",
       [&] {
         fs::remove(elsewhere);
         fs::create_symlink(elsewhere, temp_file());
       },
       nullptr},
      {"a FIFO", [&] { ::mkfifo(temp_file().c_str(), 0644); }, "someone else's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    fs::create_directories(dir());
    // Restored on every pass, since the dangling-link case removes it.
    put(elsewhere, "someone else's");
    fs::permissions(elsewhere, fs::perms(0644));
    c.make();

    const std::optional<Status> saved = within_hang_limit([this] { return save(kRecord); });
    ASSERT_TRUE(saved) << "save_session hung";
    ASSERT_TRUE(saved->ok()) << saved->error();
    EXPECT_EQ(get(session_file()), R"({"did":42,"want_listen":true})");
    EXPECT_EQ(fs::symlink_status(session_file()).type(), fs::file_type::regular);
    EXPECT_EQ(mode(session_file()), 0600u);
    // symlink_status also catches a dangling link left at the temporary path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_file())));
    if (c.elsewhere_after) {
      EXPECT_EQ(get(elsewhere), c.elsewhere_after);
      EXPECT_EQ(mode(elsewhere), 0644u);
    } else {
      EXPECT_FALSE(fs::exists(elsewhere));
    }
  }
}

TEST_F(StoreTest, AFolderThatCannotBeFlushedStillSavesButAFileThatCannotFailsTheSave) {
  // Some FUSE, CIFS and VirtualBox shared folders answer a folder's fsync with EINVAL.
  folder_fsync_error = EINVAL;
  // Taken first because the count is never reset.
  const int tried = folder_fsyncs;
  const Status saved = save(kRecord);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_GT(folder_fsyncs, tried);  // the flush was asked for, and refused
  EXPECT_EQ(get(session_file()), R"({"did":42,"want_listen":true})");
  EXPECT_EQ(store.entry, "tök-1");

  // The record itself must reach the disk: when it does not, the save fails and the previous
  // record stays.
  file_fsync_error = EIO;
  // The folder's fsync still fails with EINVAL; now the file's fails too, with EIO.
  const Status unflushed = save(Json::parse(R"({"did":43})"));
  ASSERT_FALSE(unflushed.ok());
  // The system's text for EIO.
  EXPECT_EQ(unflushed.error(), "Input/output error");
  EXPECT_EQ(get(session_file()), R"({"did":42,"want_listen":true})");
}

TEST_F(StoreTest, AFailedSaveLeavesSessionJsonAsItWas) {
  const std::string previous = R"({"did":1,"want_listen":false})";
  struct Case {
    const char* name;
    std::function<void()> break_it;
    Json session;
    std::string error;  // empty: any non-empty text
  };
  const Case cases[] = {
      {"store write fails", [&] { store.write_error = "Cannot create an item in a locked collection"; }, kRecord,
       "Cannot create an item in a locked collection"},
      {"store delete fails", [&] { store.remove_error = "dbus gone"; }, Json::parse(R"({"did":2})"), "dbus gone"},
      {"session.tmp cannot be written", [&] { fs::create_directory(temp_file()); }, kRecord, "Is a directory"},
  };
  for (const Case& c : cases) {
    store = FakeCredentialStore{};
    fs::remove_all(dir());
    put(session_file(), previous);
    c.break_it();
    const Status saved = save(c.session);
    ASSERT_FALSE(saved.ok()) << c.name;
    EXPECT_EQ(saved.error(), c.error) << c.name;
    EXPECT_EQ(get(session_file()), previous) << c.name;
  }
  // The store failed before any file was touched.
  store = FakeCredentialStore{};
  fs::remove_all(dir());
  put(session_file(), previous);
  store.write_error = "locked";
  ASSERT_FALSE(save(kRecord).ok());
  // With the store failing, no temporary file was made, so the store is asked before any file is
  // written.
  EXPECT_FALSE(fs::exists(temp_file()));
}

TEST_F(StoreTest, AFailedRenameGivesItsText) {
  // A folder with content at the session path cannot be renamed over, giving EISDIR.
  fs::create_directories(session_file() / "inside");
  const Status saved = save(kRecord);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(session_file()));
}

TEST_F(StoreTest, SavingNullDeletesEntryAndFileAndSucceedsWhenNothingIsThere) {
  ASSERT_TRUE(save(kRecord).ok());
  // A leftover temporary file, which a save of null must leave alone.
  put(temp_file(), "stale");
  // The second pass finds neither entry nor file and must still succeed.
  for (int i = 0; i < 2; ++i) {
    const Status saved = save(nullptr);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_FALSE(store.entry);
    EXPECT_EQ(load(), nullptr);
  }
  EXPECT_EQ(get(temp_file()), "stale");  // not touched by a sign-out
}

TEST_F(StoreTest, SavingNullAttemptsBothDeletionsAndGivesTheFirstFailure) {
  // The store fails: the file is deleted all the same.
  put(session_file(), "{}");
  store.remove_error = "store down";
  // The store's error is reported, and the file is deleted all the same.
  EXPECT_EQ(save(nullptr).error(), "store down");
  EXPECT_FALSE(fs::exists(session_file()));

  // Both fail: the store's text comes first.
  fs::create_directories(session_file() / "inside");
  // Both fail, and the store's text is reported.
  EXPECT_EQ(save(nullptr).error(), "store down");

  // Only the file fails: the entry is gone, the file's text comes back.
  store.remove_error.clear();
  // The store now succeeds, so only the folder at the session path fails.
  store.entry = "t";
  EXPECT_EQ(save(nullptr).error(), "Is a directory");
  EXPECT_FALSE(store.entry);
}

TEST_F(StoreTest, SessionStoreRunsLoadsAndSavesOneAtATimeInTheirOrder) {
  // Queues each load and save behind the one before it.
  SessionStore sessions(store);
  store.hold = true;  // every credential call waits for the test
  std::vector<std::string> answers;
  auto saved = [&answers](Status s) { answers.push_back(s.ok() ? "saved" : s.error()); };
  auto loaded = [&answers](Json j) { answers.push_back(j.dump()); };
  // All four are queued before any credential call has answered.
  sessions.save(kRecord, saved);
  sessions.load(loaded);
  sessions.save(nullptr, saved);
  sessions.load(loaded);

  // Only the first save has reached the credential store; nothing has answered or been written.
  EXPECT_EQ(store.held.size(), 1u);
  // Nothing has answered yet, and session.json is not yet written.
  EXPECT_TRUE(answers.empty());
  EXPECT_FALSE(fs::exists(session_file()));

  while (!store.held.empty()) store.answer_next();
  // Answers come in call order: the first load sees the saved record and the second sees null
  // after the sign-out.
  EXPECT_EQ(answers, (std::vector<std::string>{"saved", kRecord.dump(), "saved", "null"}));
  EXPECT_FALSE(store.entry);
  EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(StoreTest, ALoadAnswersOnlyWhenTheStoreDoes) {
  put(session_file(), R"({"did":7,"want_listen":true})");
  store.entry = "stored";
  store.hold = true;
  std::optional<Json> answer;
  load_session(store, [&answer](Json session) { answer = std::move(session); });
  // The file has been read, but the answer waits for the held store call.
  EXPECT_FALSE(answer);
  store.answer_next();
  EXPECT_EQ(answer, Json::parse(R"({"did":7,"token":"stored","want_listen":true})"));
}

// --- device_id ---

TEST_F(StoreTest, DeviceIdIsMadeOnceAsAVersion4UuidInLowercaseHex) {
  const Result<std::string> first = device_id();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_THAT(first.value(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  // In the 32-digit form the version nibble is at index 12, the first digit of the third group.
  EXPECT_EQ(first.value()[12], '4');
  // Index 16 holds the variant nibble, which must be 8, 9, a or b.
  EXPECT_THAT(std::string("89ab"), ::testing::HasSubstr(std::string(1, first.value()[16])));
  EXPECT_EQ(get(id_file()), first.value());
  // 0644 under the 022 mask set in SetUp.
  EXPECT_EQ(mode(id_file()), 0644u);
  EXPECT_EQ(device_id().value(), first.value());

  // With the file gone, a new random identifier is made.
  fs::remove(id_file());
  const Result<std::string> next = device_id();
  ASSERT_TRUE(next.ok());
  EXPECT_NE(next.value(), first.value());
}

TEST_F(StoreTest, DeviceIdKeepsAStoredIdExactlyAndReplacesAFileThatHoldsNone) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  // An identifier followed by one line ending is kept and returned byte for byte, line ending
  // included.
  for (const std::string& text : {id, id + "\n", id + "\r\n"}) {
    put(id_file(), text);
    EXPECT_EQ(device_id().value(), text);
    EXPECT_EQ(get(id_file()), text);
  }

  // Each of these lacks an exact identifier: uppercase, a trailing extra digit or line, a leading
  // space, a NUL in place of a digit.
  const std::string no_id[] = {
      "",  // left by a write that failed after the file was made
      id.substr(0, 20),  // cut short
      id + "0",
      "0123456789ABCDEF0123456789ABCDEF",
      id + "\n\n",
      " " + id,
      id.substr(0, 16) + std::string(1, '\0') + id.substr(17),
      "not-hex",
      "é",
      "\xFF\xFE",
  };
  for (const std::string& text : no_id) {
    SCOPED_TRACE(text);
    put(id_file(), text);
    const Result<std::string> made = device_id();
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_THAT(made.value(), ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(get(id_file()), made.value());
    EXPECT_EQ(mode(id_file()), 0644u);
    EXPECT_EQ(device_id().value(), made.value());
    // The replacement goes through installation-id.tmp, and none of it is left.
    EXPECT_FALSE(fs::exists(dir() / "installation-id.tmp"));
  }
}

TEST_F(StoreTest, DeviceIdFailsOnAFolderInItsPlaceAndWritesNothing) {
  // A folder at the identifier path fails with EISDIR, and nothing is written into it.
  fs::create_directories(id_file());
  EXPECT_EQ(device_id().error(), "Is a directory");
  EXPECT_TRUE(fs::is_empty(id_file()));
}

// Runs `inside` in a child process with a user and a mount namespace of its own, in which a small
// tmpfs is mounted at `folder` and filled up by a file `filler`. Answers what `inside` answers, or
// what could not be set up.
std::string on_a_full_disk(const fs::path& folder, const std::function<std::string()>& inside) {
  int report[2];
  if (::pipe(report) != 0) return std::strerror(errno);
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t child = ::fork();
  // The child branch: it ends only through answer, so it never returns into the test runner.
  if (child == 0) {
    // Writes the text to the parent and leaves with _exit, skipping the runner's destructors and
    // exit handlers in the forked copy.
    auto answer = [&](const std::string& text) {
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(0);
    };
    auto put_line = [](const char* file, const std::string& line) {
      const int fd = ::open(file, O_WRONLY);
      const bool written = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      if (fd >= 0) ::close(fd);
      return written;
    };
    // New user and mount namespaces make the child root inside them, so it can mount without real
    // privileges.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) answer(std::string("unshare: ") + std::strerror(errno));
    // An unprivileged process must deny setgroups before writing gid_map; each map makes id 0
    // inside the caller's own id outside.
    if (!put_line("/proc/self/setgroups", "deny") ||
        !put_line("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put_line("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      answer(std::string("id maps: ") + std::strerror(errno));
    }
    // Mounts are made private first so the tmpfs stays out of the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k") != 0) {
      answer(std::string("mount: ") + std::strerror(errno));
    }
    const int filler = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(4096, 'x');
    // Writes 4096-byte blocks until a write fails, leaving no room in the 16k tmpfs.
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
    answer(inside());
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  // Reads until end of file, which comes when the child exits, since the parent closed its own
  // write end.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

// The data folder on a full disk: the first identifier cannot be written, and nothing of it is
// left; once there is room, a whole new one is made.
TEST_F(StoreTest, AFullDiskLeavesNoPartOfTheIdAndRoomMadeLaterGivesAWholeOne) {
  const fs::path data_home = root_ / "full";
  fs::create_directories(data_home);
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  const std::string report = on_a_full_disk(data_home, [&] {
    fs::create_directories(dir().parent_path());
    const Result<std::string> first = device_id();
    std::string seen = first.ok() ? "made " + first.value() : first.error();
    seen += "; left:";
    const fs::path folder = data_home / app_info::kIdentifier;
    // Names left in the store's folder; the expected report lists none, so neither part of an
    // identifier nor a temporary file remains.
    for (const auto& entry : fs::directory_iterator(folder)) seen += " " + entry.path().filename().string();
    // Deleting the filler frees room for the second attempt.
    fs::remove(data_home / "filler");
    const Result<std::string> second = device_id();
    // Whole means 32 characters, and the file on disk holds exactly those characters.
    const bool whole = second.ok() && second.value().size() == 32 && get(folder / "installation-id") == second.value();
    return seen + "; then: " + (whole ? "a whole id" : second.ok() ? "\"" + second.value() + "\"" : second.error());
  });
  // A failure to set up the namespace or mount comes back as text and shows in this comparison.
  EXPECT_EQ(report, "No space left on device; left:; then: a whole id");
}

}  // namespace
}  // namespace quorvane

extern "C" int getpwuid_r(uid_t uid, struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
  using Lookup = int (*)(uid_t, struct passwd*, char*, size_t, struct passwd**);
  // RTLD_NEXT finds the C library's getpwuid_r behind this one; it is looked up once.
  static const auto library = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getpwuid_r"));
  const std::optional<std::string>& home = quorvane::database_home;
  if (!home) return library(uid, entry, buffer, size, found);
  *found = nullptr;
  // Returning 0 with found left null is how getpwuid_r reports that the user has no entry.
  if (home->empty()) return 0;
  // The copy needs the home's length plus one byte for the NUL, so a buffer of exactly that length
  // is too small and ERANGE asks for a larger one.
  if (home->size() >= size) return ERANGE;
  std::memcpy(buffer, home->c_str(), home->size() + 1);
  *entry = {};
  entry->pw_uid = uid;
  entry->pw_dir = buffer;
  *found = entry;
  return 0;
}

extern "C" int fsync(int fd) {
  struct stat st {};
  // fstat tells folders from files; a failed fstat counts as a file.
  const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  if (folder) ++quorvane::folder_fsyncs;
  // An error set for this kind fails the call as fsync does, with -1 and errno.
  if (const int error = folder ? quorvane::folder_fsync_error : quorvane::file_fsync_error) {
    errno = error;
    return -1;
  }
  // The system call is made directly, since calling fsync here would call this function again.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
