// The libsecret credential store against real Secret Services. Run through
// run-with-keyring.sh, which gives each case a private session bus and a temporary HOME.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "core/config.h"
#include "core/store.h"
#include "hang_limit.h"
#include "platform/linux/libsecret_store.h"

namespace quorvane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kService(app_info::kIdentifier);
const std::string kAccount(kTokenAccount);
const Json kRecord = Json::parse(R"({"did":42,"token":"tök-1","want_listen":true})");

// Items found by their attributes alone, whoever wrote them (as secret-tool looks them up).
const SecretSchema* any_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// The secrets of the matching items, "(locked)" for an item behind a locked collection, read
// on a connection of their own (so that they reach whichever daemon owns the name now).
std::vector<std::string> secrets_of(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  SecretService* keyring =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!keyring) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {};
  }
  GHashTable* attributes =
      secret_attributes_build(any_schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
  GList* items = secret_service_search_sync(keyring, any_schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  std::vector<std::string> secrets;
  for (GList* it = items; it; it = it->next) {
    SecretItem* item = SECRET_ITEM(it->data);
    if (secret_item_get_locked(item)) {
      secrets.push_back("(locked)");
      continue;
    }
    secret_item_load_secret_sync(item, nullptr, nullptr);
    SecretValue* value = secret_item_get_secret(item);
    secrets.push_back(value ? secret_value_get_text(value) : "(unreadable)");
    if (value) secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(keyring);
  return secrets;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Runs the event loop until the call started by start answers through its callback; counts
// the loop's ticks meanwhile, to show that it was never held.
struct Loop {
  int ticks = 0;

  template <class T, class Start>
  T answer_of(Start start, T no_answer) {
    std::optional<T> answer;
    start([&answer](T a) { answer = std::move(a); });
    const guint tick = g_timeout_add(20, count_tick, &ticks);
    const gint64 end = g_get_monotonic_time() + 90 * G_USEC_PER_SEC;  // only catches a hang
    while (!answer && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    if (!answer) ADD_FAILURE() << "no answer";
    return answer ? std::move(*answer) : no_answer;
  }

  static gboolean count_tick(gpointer data) {
    ++*static_cast<int*>(data);
    return G_SOURCE_CONTINUE;
  }
};

const Error kNoAnswer{"(no answer)"};

Status write(CredentialStore& store, const std::string& secret) {
  return Loop().answer_of<Status>([&](CredentialStore::Done done) { store.write(secret, done); }, kNoAnswer);
}
Result<std::optional<std::string>> read(CredentialStore& store) {
  return Loop().answer_of<Result<std::optional<std::string>>>(
      [&](CredentialStore::ReadDone done) { store.read(done); }, kNoAnswer);
}
Status remove(CredentialStore& store) {
  return Loop().answer_of<Status>([&](CredentialStore::Done done) { store.remove(done); }, kNoAnswer);
}
Json load(CredentialStore& store) {
  return Loop().answer_of<Json>([&](std::function<void(Json)> done) { load_session(store, done); }, "(no answer)");
}
Status save(CredentialStore& store, const Json& session) {
  return Loop().answer_of<Status>(
      [&](std::function<void(Status)> done) { save_session(store, session, done); }, kNoAnswer);
}

// The failure's text, or "(succeeded)".
std::string failure_of(const Status& status) { return status.ok() ? "(succeeded)" : status.error(); }

std::optional<std::string> entry(CredentialStore& store) {
  const auto secret = read(store);
  EXPECT_TRUE(secret.ok()) << secret.error();
  return secret.ok() ? secret.value() : std::nullopt;
}

TEST(UnlockedKeyring, WriteReadReplaceDelete) {
  LibsecretStore store(kService, kAccount);
  LibsecretStore neighbour(kService, "other-account");
  EXPECT_EQ(entry(store), std::nullopt);

  ASSERT_TRUE(write(store, "tok-1").ok());
  EXPECT_EQ(entry(store), "tok-1");
  EXPECT_THAT(secrets_of(kService, kAccount), ::testing::ElementsAre("tok-1"));

  ASSERT_TRUE(write(store, "tök-2 €").ok());
  ASSERT_TRUE(write(neighbour, "not mine").ok());
  EXPECT_EQ(entry(store), "tök-2 €");
  EXPECT_THAT(secrets_of(kService, kAccount), ::testing::ElementsAre("tök-2 €"));

  const Status removed = remove(store);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(entry(store), std::nullopt);
  EXPECT_EQ(entry(neighbour), "not mine");
  const Status again = remove(store);
  EXPECT_TRUE(again.ok()) << again.error();
}

TEST(UnlockedKeyring, SessionRoundTripKeepsTheTokenInTheKeyring) {
  LibsecretStore store(kService, kAccount);
  const Result<fs::path> file = data_file("session.json");
  ASSERT_TRUE(file.ok()) << file.error();

  ASSERT_TRUE(save(store, kRecord).ok());
  EXPECT_EQ(read_file(file.value()), R"({"did":42,"want_listen":true})");
  EXPECT_THAT(secrets_of(kService, kAccount), ::testing::ElementsAre("tök-1"));
  EXPECT_EQ(load(store), kRecord);

  ASSERT_TRUE(save(store, nullptr).ok());
  EXPECT_TRUE(secrets_of(kService, kAccount).empty());
  EXPECT_FALSE(fs::exists(file.value()));
  EXPECT_EQ(load(store), nullptr);
}

constexpr char kSecretsName[] = "org.freedesktop.secrets";
constexpr char kPassword[] = "test-pw";  // run-with-keyring.sh unlocks the keyring with it

// Runs the event loop until reached() holds, asked at least every 50 ms; false when it still
// does not after the hang limit.
bool run_until(const std::function<bool()>& reached) {
  bool late = false;
  const guint limit = g_timeout_add_seconds(
      static_cast<guint>(kHangLimit.count()),
      [](gpointer late) {
        *static_cast<bool*>(late) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  const guint wake = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!reached() && !late) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
  if (!late) g_source_remove(limit);
  return reached();
}

GVariant* call_bus(const char* destination, const char* path, const char* interface, const char* method,
                   GVariant* args, const GVariantType* reply_type) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GVariant* reply = bus ? g_dbus_connection_call_sync(bus, destination, path, interface, method, args, reply_type,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
                        : nullptr;
  if (bus) g_object_unref(bus);
  if (error) {
    ADD_FAILURE() << interface << "." << method << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

// The owner of the Secret Service's name, as this process's bus connection (the store's too)
// learns it on the event loop.
class ServiceOwner {
 public:
  ServiceOwner()
      : watch_(g_bus_watch_name(G_BUS_TYPE_SESSION, kSecretsName, G_BUS_NAME_WATCHER_FLAGS_NONE, appeared, vanished,
                                this, nullptr)) {}
  ~ServiceOwner() { g_bus_unwatch_name(watch_); }
  ServiceOwner(const ServiceOwner&) = delete;
  ServiceOwner& operator=(const ServiceOwner&) = delete;

  bool known = false;
  std::string name;  // empty while nobody owns it

 private:
  static void appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<ServiceOwner*>(data);
    self->known = true;
    self->name = owner;
  }
  static void vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<ServiceOwner*>(data);
    self->known = true;
    self->name.clear();
  }

  guint watch_;
};

// How a new keyring daemon takes over from the running one.
enum class Takeover {
  kAfterACrash,  // the running one ends at once, as in a crash, then a new one starts
  kReplacing,    // a new one starts with --replace, as some session scripts do
};

// Starts a new keyring daemon on the same keyring files, unlocked. Returns once this process has
// seen the name pass from the old daemon to the new one.
void restart_keyring(Takeover how = Takeover::kAfterACrash) {
  ServiceOwner owner;
  ASSERT_TRUE(run_until([&] { return owner.known; }));
  ASSERT_FALSE(owner.name.empty()) << "no keyring daemon runs";
  const std::string old = owner.name;
  if (how == Takeover::kAfterACrash) {
    GVariant* pid = call_bus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", old.c_str()), G_VARIANT_TYPE("(u)"));
    ASSERT_TRUE(pid);
    guint32 daemon = 0;
    g_variant_get(pid, "(u)", &daemon);
    g_variant_unref(pid);
    ASSERT_EQ(::kill(static_cast<pid_t>(daemon), SIGKILL), 0) << std::strerror(errno);
    ASSERT_TRUE(run_until([&] { return owner.name.empty(); })) << "the killed daemon kept the name";
  }

  const gchar* start[] = {"/bin/sh", "-c", "printf %s \"$0\" | exec gnome-keyring-daemon $1 --unlock --components=secrets",
                          kPassword, how == Takeover::kReplacing ? "--replace" : "", nullptr};
  GError* error = nullptr;
  gint status = 0;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(start), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                           nullptr, nullptr, &status, &error))
      << error->message;
  ASSERT_TRUE(g_spawn_check_wait_status(status, &error)) << error->message;
  ASSERT_TRUE(run_until([&] { return !owner.name.empty() && owner.name != old; }))
      << "the new daemon never took the name";
}

// Every call after a restart of the daemon reaches the new one, although the session that the
// store opened died with the old one.
TEST(RestartedKeyring, EveryCallReachesTheNewDaemon) {
  LibsecretStore store(kService, kAccount);
  ASSERT_TRUE(write(store, "tok-1").ok());

  restart_keyring();
  const Status written = write(store, "tok-2");
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_THAT(secrets_of(kService, kAccount), ::testing::ElementsAre("tok-2"));

  restart_keyring();
  EXPECT_EQ(entry(store), "tok-2");

  restart_keyring();
  const Status removed = remove(store);
  EXPECT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(secrets_of(kService, kAccount).empty());
}

// Closes every session that this process holds with the Secret Service, so that the service
// no longer knows them.
void close_sessions() {
  const char* folder = "/org/freedesktop/secrets/session";
  GVariant* xml = call_bus(kSecretsName, folder, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                           G_VARIANT_TYPE("(s)"));
  ASSERT_TRUE(xml);
  const gchar* text = nullptr;
  g_variant_get(xml, "(&s)", &text);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(text, nullptr);
  g_variant_unref(xml);
  ASSERT_TRUE(node && node->nodes && node->nodes[0]) << "no session is open";
  for (GDBusNodeInfo** session = node->nodes; *session; ++session) {
    const std::string path = std::string(folder) + "/" + (*session)->path;
    if (GVariant* closed = call_bus(kSecretsName, path.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr,
                                    nullptr)) {
      g_variant_unref(closed);
    }
  }
  g_dbus_node_info_unref(node);
}

// The service forgot the store's session (as a daemon that restarts does, before this process
// has seen it go): the call fails with the service's text, and the next one opens a new session.
TEST(UnlockedKeyring, AfterAFailedCallTheNextOneConnectsAfresh) {
  LibsecretStore store(kService, kAccount);
  ASSERT_TRUE(write(store, "tok-1").ok());
  close_sessions();
  EXPECT_EQ(failure_of(write(store, "tok-2")), "The session wrapping the secret does not exist");
  const Status again = write(store, "tok-3");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(entry(store), "tok-3");
}

// Locks the login collection, as the keyring is before the user unlocks it.
void lock_keyring() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_TRUE(bus) << error->message;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
      g_variant_new_parsed("([objectpath '/org/freedesktop/secrets/collection/login'],)"), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  ASSERT_TRUE(reply) << error->message;
  g_variant_unref(reply);
}

// With no display the keyring's unlock prompt cannot show, and counts as dismissed. Removal
// asks to unlock too; the keyring refuses to delete an item that stays locked, and that refusal
// is the answer. The saved session is deleted all the same: without it the token left behind is
// never read.
TEST(LockedKeyring, ADismissedPromptAnswersEveryCall) {
  LibsecretStore store(kService, kAccount);
  LibsecretStore neighbour(kService, "other-account");
  const Result<fs::path> file = data_file("session.json");
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_TRUE(save(store, kRecord).ok());
  lock_keyring();
  const auto lookup = read(store);
  ASSERT_TRUE(lookup.ok()) << lookup.error();
  EXPECT_EQ(lookup.value(), std::nullopt);
  EXPECT_EQ(load(store), Json::parse(R"({"did":42,"want_listen":true})"));
  EXPECT_EQ(write(store, "tok-2").error(), "Cannot create an item in a locked collection");
  EXPECT_EQ(save(store, kRecord).error(), "Cannot create an item in a locked collection");

  EXPECT_EQ(failure_of(remove(store)), "Cannot delete a locked item");
  EXPECT_THAT(secrets_of(kService, kAccount), ::testing::ElementsAre("(locked)"));
  EXPECT_EQ(failure_of(save(store, nullptr)), "Cannot delete a locked item");
  EXPECT_THAT(secrets_of(kService, kAccount), ::testing::ElementsAre("(locked)"));
  EXPECT_FALSE(fs::exists(file.value()));
  EXPECT_EQ(load(store), nullptr);
  const Status nothing = remove(neighbour);  // no entry: nothing to unlock
  EXPECT_TRUE(nothing.ok()) << nothing.error();
}

// The windows of the keyring's unlock prompt on the display.
std::set<std::string> prompt_windows() {
  const gchar* search[] = {"xdotool", "search", "--name", "Unlock Login Keyring", nullptr};
  gchar* out = nullptr;
  g_spawn_sync(nullptr, const_cast<gchar**>(search), nullptr,
               GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out, nullptr,
               nullptr, nullptr);
  std::set<std::string> windows;
  std::istringstream ids(out ? out : "");
  for (std::string id; ids >> id;) windows.insert(id);
  g_free(out);
  return windows;
}

// Starts a call of the store that answers with its failure text or "(succeeded)".
using Call = std::function<void(CredentialStore&, std::function<void(std::string)>)>;

// The keyring's daemon goes away while a call waits on its unlock prompt: the call fails, and the
// store's next calls reach the new daemon (unlocked, as it started).
TEST(PromptingKeyring, ACallWaitingOnThePromptFailsWhenTheDaemonGoesAndTheNextReachesTheNewOne) {
  const std::string left = "the Secret Service left while its prompt was open";
  struct Case {
    const char* what;
    Takeover how;
    Call call;
    std::string failure;
  };
  const Case cases[] = {
      {"read, daemon replaced", Takeover::kReplacing,
       [](CredentialStore& store, auto answer) {
         store.read([answer](Result<std::optional<std::string>> r) { answer(r.ok() ? "(succeeded)" : r.error()); });
       },
       left},
      {"write, daemon crashed", Takeover::kAfterACrash,
       [](CredentialStore& store, auto answer) { store.write("tok-new", [answer](Status s) { answer(failure_of(s)); }); },
       left},
      // libsecret goes on to the items without the prompt's answer, and finds no service there.
      {"remove, daemon crashed", Takeover::kAfterACrash,
       [](CredentialStore& store, auto answer) { store.remove([answer](Status s) { answer(failure_of(s)); }); },
       R"(Name "org.freedesktop.secrets" does not exist)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LibsecretStore store(kService, kAccount);
    ASSERT_TRUE(write(store, "tok-1").ok());
    lock_keyring();
    const std::set<std::string> before = prompt_windows();
    std::optional<std::string> answer;
    c.call(store, [&answer](std::string text) { answer = std::move(text); });
    ASSERT_TRUE(run_until([&] {
      const std::set<std::string> now = prompt_windows();
      return std::any_of(now.begin(), now.end(), [&](const std::string& w) { return !before.count(w); });
    })) << "the unlock prompt never showed";
    EXPECT_FALSE(answer) << *answer;

    restart_keyring(c.how);
    ASSERT_TRUE(run_until([&] { return answer.has_value(); })) << "the call waits on a prompt whose daemon went";
    EXPECT_EQ(*answer, c.failure);

    EXPECT_EQ(entry(store), "tok-1");
    const Status written = write(store, "tok-2");
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_THAT(secrets_of(kService, kAccount), ::testing::ElementsAre("tok-2"));
  }
}

TEST(NoSecretService, EveryCallFailsWithTheBussText) {
  LibsecretStore store(kService, kAccount);
  const Status written = write(store, "tok");
  const auto lookup = read(store);
  const Status removed = remove(store);
  for (const std::string& text : {written.error(), lookup.error(), removed.error()}) {
    EXPECT_THAT(text, ::testing::HasSubstr("org.freedesktop.secrets"));
  }

  const Result<fs::path> file = data_file("session.json");
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(save(store, kRecord).error(), written.error());
  EXPECT_FALSE(fs::exists(file.value()));
  std::ofstream(file.value()) << R"({"did":1})";
  EXPECT_EQ(load(store), Json::parse(R"({"did":1})"));
}

// Owns the Secret Service's name on a connection of its own and never answers a call,
// like a service that hangs.
class SilentService {
 public:
  SilentService() {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    g_dbus_connection_add_filter(connection_, drop_calls, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    EXPECT_EQ(answer, 1u) << "the name was not ours";  // primary owner
  }
  ~SilentService() {
    if (connection_) g_object_unref(connection_);
  }

 private:
  static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
};

TEST(SilentSecretService, EveryCallIsGivenUpAfterTheLimitAndTheLoopRunsMeanwhile) {
  SilentService service;
  LibsecretStore store(kService, kAccount, 300ms);
  Loop loop;
  // Without the limit these would wait for D-Bus's own timeout (25 s) and end with its text.
  const Status written = loop.answer_of<Status>([&](CredentialStore::Done done) { store.write("tok", done); }, kNoAnswer);
  EXPECT_EQ(written.error(), "Operation was cancelled");
  EXPECT_GT(loop.ticks, 0) << "the event loop was held while the service kept silent";
  EXPECT_EQ(read(store).error(), "Operation was cancelled");
  EXPECT_EQ(remove(store).error(), "Operation was cancelled");
}

}  // namespace
}  // namespace quorvane
