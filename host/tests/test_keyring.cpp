// The libsecret credential store against real Secret Services. Run through
// run-with-keyring.sh, which gives each case a private session bus and a temporary HOME.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "core/store.h"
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

std::vector<std::string> secrets_of(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  GList* items = secret_password_search_sync(any_schema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                             service.c_str(), "account", account.c_str(), nullptr);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  std::vector<std::string> secrets;
  for (GList* it = items; it; it = it->next) {
    SecretValue* value = secret_retrievable_retrieve_secret_sync(SECRET_RETRIEVABLE(it->data), nullptr, nullptr);
    secrets.push_back(value ? secret_value_get_text(value) : "(unreadable)");
    if (value) secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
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

// With no display the keyring's unlock prompt cannot show, and counts as dismissed.
TEST(LockedKeyring, ADismissedPromptAnswersEveryCall) {
  LibsecretStore store(kService, kAccount);
  ASSERT_TRUE(save(store, kRecord).ok());
  lock_keyring();
  const auto lookup = read(store);
  ASSERT_TRUE(lookup.ok()) << lookup.error();
  EXPECT_EQ(lookup.value(), std::nullopt);
  EXPECT_EQ(load(store), Json::parse(R"({"did":42,"want_listen":true})"));
  EXPECT_EQ(write(store, "tok-2").error(), "Cannot create an item in a locked collection");
  EXPECT_EQ(save(store, kRecord).error(), "Cannot create an item in a locked collection");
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
