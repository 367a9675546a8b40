#include "platform/linux/libsecret_store.h"

#include <libsecret/secret.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "core/config.h"
#include "core/text.h"

namespace quorvane {
namespace {

const SecretSchema* token_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = app_info::kIdentifier.data();  // a literal: NUL-terminated
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// The attributes that name the token's entry; the caller unrefs the table.
GHashTable* token_attributes(const std::string& service, const std::string& account) {
  return secret_attributes_build(token_schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
}

std::string take_error(GError* error) {
  std::string text = error->message ? error->message : "";
  g_error_free(error);
  return text;
}

// A connection serves until a call on it fails or the service's name passes to another process
// (a daemon that restarted): the session that it opened lives in the daemon that answered, and
// dies with it. The next call then opens a new connection.
constexpr char kFailedMark[] = "quorvane-call-failed";

std::string failed_on(SecretService* service, GError* error) {
  if (service) g_object_set_data(G_OBJECT(service), kFailedMark, GINT_TO_POINTER(1));
  return take_error(error);
}

// Whether the connection still reaches the daemon that holds its session: no call on it failed,
// and the service's name still belongs to the process that answered when it was opened.
bool still_serves(SecretService* service, const std::string& owner) {
  if (g_object_get_data(G_OBJECT(service), kFailedMark)) return false;
  gchar* now = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
  const bool same = now && owner == now;
  g_free(now);
  return same;
}

// The service's unlock prompt is waited for here rather than by libsecret's own service class,
// whose wait never ends when the daemon that showed the prompt leaves the bus first. Here it
// ends with kServiceLeft as soon as the service's name loses that daemon: it ended, or another
// process took the name (a daemon started with --replace).
constexpr char kSecretsName[] = "org.freedesktop.secrets";
constexpr char kServiceLeft[] = "the Secret Service left while its prompt was open";

// One prompt being waited for: answered once, by the prompt or by the watch on the name.
struct PromptWait {
  GTask* task;
  std::string owner;  // the daemon that shows the prompt
  guint watch = 0;

  // Takes the answer and the error, either of which may be null: neither means the daemon left.
  void finish(GVariant* answer, GError* error) {
    if (!task) {
      if (answer) g_variant_unref(answer);
      if (error) g_error_free(error);
      return;
    }
    g_bus_unwatch_name(std::exchange(watch, 0));
    if (answer) g_task_return_pointer(task, answer, reinterpret_cast<GDestroyNotify>(g_variant_unref));
    else if (error) g_task_return_error(task, error);
    else g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CLOSED, "%s", kServiceLeft);
    g_clear_object(&task);
  }
};
using SharedWait = std::shared_ptr<PromptWait>;

void on_prompt_done(GObject* prompt, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SharedWait> wait(static_cast<SharedWait*>(data));
  GError* error = nullptr;
  GVariant* answer = secret_prompt_perform_finish(SECRET_PROMPT(prompt), result, &error);
  (*wait)->finish(answer, error);
}

void on_name_owned(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  const SharedWait wait = *static_cast<SharedWait*>(data);  // the unwatch in finish may free data
  if (wait->owner != owner) wait->finish(nullptr, nullptr);
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
  const SharedWait wait = *static_cast<SharedWait*>(data);
  wait->finish(nullptr, nullptr);
}

void run_prompt(SecretService* service, SecretPrompt* prompt, const GVariantType* return_type,
                GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
  auto wait = std::make_shared<PromptWait>(PromptWait{g_task_new(service, cancellable, callback, user_data),
                                                       owner ? owner : ""});
  g_free(owner);
  wait->watch = g_bus_watch_name_on_connection(
      g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), kSecretsName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      on_name_owned, on_name_lost, new SharedWait(wait), [](gpointer data) { delete static_cast<SharedWait*>(data); });
  secret_prompt_perform(prompt, nullptr, return_type, cancellable, on_prompt_done, new SharedWait(wait));
}

GVariant* prompt_answer(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// libsecret's service with the prompt waited for as above.
struct WatchfulService {
  SecretService parent;
};
struct WatchfulServiceClass {
  SecretServiceClass parent;
};

GType watchful_service_type() {
  static const GType type = g_type_register_static_simple(
      SECRET_TYPE_SERVICE, "QuorvaneWatchfulService", sizeof(WatchfulServiceClass),
      [](gpointer klass, gpointer) {
        auto* service = static_cast<SecretServiceClass*>(klass);
        service->prompt_async = run_prompt;
        service->prompt_finish = prompt_answer;
      },
      sizeof(WatchfulService), nullptr, GTypeFlags(0));
  return type;
}

// One opening of the service, cancelled by its timer when the service has not answered in time.
struct Opening {
  std::function<void(SecretService*, const std::string&)> done;
  GCancellable* cancellable = g_cancellable_new();
  guint timer = 0;
};

gboolean give_up_opening(gpointer data) {
  auto* opening = static_cast<Opening*>(data);
  opening->timer = 0;
  g_cancellable_cancel(opening->cancellable);
  return G_SOURCE_REMOVE;
}

void on_opened(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Opening> opening(static_cast<Opening*>(data));
  if (opening->timer) g_source_remove(opening->timer);
  g_object_unref(opening->cancellable);
  GError* error = nullptr;
  SecretService* service = secret_service_open_finish(result, &error);
  opening->done(service, error ? take_error(error) : std::string());
}

// Completions of the calls: each takes its done callback as data.
void on_stored(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CredentialStore::Done> done(static_cast<CredentialStore::Done*>(data));
  GError* error = nullptr;
  const gboolean stored = secret_service_store_finish(SECRET_SERVICE(source), result, &error);
  if (error) return (*done)(fail(failed_on(SECRET_SERVICE(source), error)));
  if (!stored) return (*done)(fail("the keyring did not store the entry"));
  (*done)(Ok{});
}

void on_looked_up(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CredentialStore::ReadDone> done(static_cast<CredentialStore::ReadDone*>(data));
  GError* error = nullptr;
  // A locked keyring that stays locked answers like a missing entry: no value and no error.
  SecretValue* value = secret_service_lookup_finish(SECRET_SERVICE(source), result, &error);
  if (error) return (*done)(fail(failed_on(SECRET_SERVICE(source), error)));
  if (!value) return (*done)(std::optional<std::string>());
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string secret(bytes, length);
  secret_value_unref(value);
  // The token is text; an entry that is not UTF-8 was written by someone else.
  if (!is_utf8(secret)) return (*done)(fail(std::strerror(EILSEQ)));
  (*done)(std::optional<std::string>(std::move(secret)));
}

// The deletion of the entry's items: answers once each has answered, with the first failure.
struct Removal {
  CredentialStore::Done done;
  guint pending;
  std::optional<std::string> failure;
};

void on_deleted(GObject* source, GAsyncResult* result, gpointer data) {
  auto* removal = static_cast<Removal*>(data);
  GError* error = nullptr;
  // A locked item stays: the service refuses its deletion with its own text.
  secret_item_delete_finish(SECRET_ITEM(source), result, &error);
  if (error) {
    std::string text = failed_on(secret_item_get_service(SECRET_ITEM(source)), error);
    if (!removal->failure) removal->failure = std::move(text);
  }
  if (--removal->pending > 0) return;
  std::unique_ptr<Removal> finished(removal);
  if (finished->failure) return finished->done(fail(*finished->failure));
  finished->done(Ok{});
}

// The search found locked items too, after the service asked the user to unlock them.
void on_found(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CredentialStore::Done> done(static_cast<CredentialStore::Done*>(data));
  GError* error = nullptr;
  GList* items = secret_service_search_finish(SECRET_SERVICE(source), result, &error);
  if (error) return (*done)(fail(failed_on(SECRET_SERVICE(source), error)));
  if (!items) return (*done)(Ok{});  // nothing to remove
  auto* removal = new Removal{std::move(*done), g_list_length(items), std::nullopt};
  for (GList* it = items; it; it = it->next) secret_item_delete(SECRET_ITEM(it->data), nullptr, on_deleted, removal);
  g_list_free_full(items, g_object_unref);
}

}  // namespace

LibsecretStore::LibsecretStore(std::string service, std::string account, std::chrono::milliseconds limit)
    : service_(std::move(service)), account_(std::move(account)), limit_(limit) {}

LibsecretStore::~LibsecretStore() {
  if (secret_service_) g_object_unref(secret_service_);
}

void LibsecretStore::with_service(Use use) {
  if (secret_service_ && still_serves(secret_service_, service_owner_)) return use(secret_service_, {});
  if (secret_service_) g_object_unref(std::exchange(secret_service_, nullptr));
  waiting_.push_back(std::move(use));
  if (opening_) return;
  opening_ = true;
  auto* opening = new Opening{[this](SecretService* service, const std::string& error) { opened(service, error); }};
  opening->timer = g_timeout_add(static_cast<guint>(limit_.count()), give_up_opening, opening);
  secret_service_open(watchful_service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, opening->cancellable,
                      on_opened, opening);
}

// A failed opening is not kept: the next call tries again.
void LibsecretStore::opened(SecretService* service, const std::string& error) {
  opening_ = false;
  secret_service_ = service;
  if (service) {
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
    service_owner_ = owner ? owner : "";
    g_free(owner);
  }
  std::vector<Use> waiting;
  waiting.swap(waiting_);
  for (Use& use : waiting) use(service, error);
}

void LibsecretStore::write(const std::string& secret, Done done) {
  with_service([this, secret, done = std::move(done)](SecretService* service, const std::string& error) {
    if (!service) return done(fail(error));
    const std::string label = std::string(app_info::kProductName) + " session token";
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GHashTable* attributes = token_attributes(service_, account_);
    secret_service_store(service, token_schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                         nullptr, on_stored, new Done(done));
    g_hash_table_unref(attributes);
    secret_value_unref(value);
  });
}

void LibsecretStore::read(ReadDone done) {
  with_service([this, done = std::move(done)](SecretService* service, const std::string& error) {
    if (!service) return done(fail(error));
    GHashTable* attributes = token_attributes(service_, account_);
    secret_service_lookup(service, token_schema(), attributes, nullptr, on_looked_up, new ReadDone(done));
    g_hash_table_unref(attributes);
  });
}

void LibsecretStore::remove(Done done) {
  with_service([this, done = std::move(done)](SecretService* service, const std::string& error) {
    if (!service) return done(fail(error));
    GHashTable* attributes = token_attributes(service_, account_);
    // libsecret's own clear call deletes only unlocked items, and reads a locked one as none.
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    secret_service_search(service, token_schema(), attributes, flags, nullptr, on_found, new Done(done));
    g_hash_table_unref(attributes);
  });
}

}  // namespace quorvane
