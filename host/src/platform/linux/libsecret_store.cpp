#include "platform/linux/libsecret_store.h"

#include <libsecret/secret.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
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

// Cancels its GCancellable when it lives longer than the limit. The libsecret calls are
// synchronous, so the clock runs on a thread of its own.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), clock_([this, limit] { watch(limit); }) {}

  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    wake_.notify_one();
    clock_.join();
    g_object_unref(cancellable_);
  }

  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

 private:
  void watch(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_for(lock, limit, [this] { return finished_; })) g_cancellable_cancel(cancellable_);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  GCancellable* cancellable_;
  std::thread clock_;  // last: starts once the members it uses exist
};

std::string take_error(GError* error) {
  std::string text = error->message ? error->message : "";
  g_error_free(error);
  return text;
}

}  // namespace

LibsecretStore::LibsecretStore(std::string service, std::string account, std::chrono::milliseconds limit)
    : service_(std::move(service)), account_(std::move(account)), limit_(limit) {}

Status LibsecretStore::write(const std::string& secret) {
  const std::string label = std::string(app_info::kProductName) + " session token";
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  Deadline deadline(limit_);
  GError* error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, deadline.cancellable(), &error, "service",
      service_.c_str(), "account", account_.c_str(), nullptr);
  secret_value_unref(value);
  if (error) return fail(take_error(error));
  if (!stored) return fail("the keyring did not store the entry");
  return Ok{};
}

Result<std::optional<std::string>> LibsecretStore::read() {
  Deadline deadline(limit_);
  GError* error = nullptr;
  // A locked keyring answers like a missing entry: no value and no error.
  SecretValue* value = secret_password_lookup_binary_sync(token_schema(), deadline.cancellable(), &error, "service",
                                                          service_.c_str(), "account", account_.c_str(), nullptr);
  if (error) return fail(take_error(error));
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string secret(bytes, length);
  secret_value_unref(value);
  // The token is text; an entry that is not UTF-8 was written by someone else.
  if (!is_utf8(secret)) return fail(std::strerror(EILSEQ));
  return std::optional<std::string>(std::move(secret));
}

Status LibsecretStore::remove() {
  Deadline deadline(limit_);
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_password_clear_sync(token_schema(), deadline.cancellable(), &error, "service", service_.c_str(), "account",
                             account_.c_str(), nullptr);
  if (error) return fail(take_error(error));
  return Ok{};
}

}  // namespace quorvane
