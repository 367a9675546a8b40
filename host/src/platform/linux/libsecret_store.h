// The credential store on the Secret Service (GNOME Keyring, KWallet) through libsecret.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/credential_store.h"

typedef struct _SecretService SecretService;

namespace quorvane {

// The entry is the item whose attributes "service" and "account" hold the two names. The calls
// are libsecret's asynchronous ones, answered on the event loop. Reaching the Secret Service
// (its connection and session) is given up after `limit`, so a service that never answers
// fails with the cancellation's text. Once it has answered, a call is not cut short: when the
// keyring is locked, the service shows its unlock prompt (removal too) and the call ends when
// the user unlocks (the entry) or dismisses it (no entry, or the service's refusal), or when the
// service's name loses the daemon that shows the prompt (it ended, or another took the name):
// the call then fails. After a call failed, or the service's daemon was replaced, the next call
// connects afresh.
class LibsecretStore : public CredentialStore {
 public:
  LibsecretStore(std::string service, std::string account,
                 std::chrono::milliseconds limit = std::chrono::seconds(5));
  ~LibsecretStore() override;
  LibsecretStore(const LibsecretStore&) = delete;
  LibsecretStore& operator=(const LibsecretStore&) = delete;

  void write(const std::string& secret, Done done) override;
  void read(ReadDone done) override;
  void remove(Done done) override;

 private:
  using Use = std::function<void(SecretService*, const std::string& error)>;
  // Calls use with the open service, or with nullptr and the failure text.
  void with_service(Use use);
  void opened(SecretService* service, const std::string& error);

  std::string service_;
  std::string account_;
  std::chrono::milliseconds limit_;
  SecretService* secret_service_ = nullptr;
  std::string service_owner_;  // the bus name of the process that holds its session
  bool opening_ = false;
  std::vector<Use> waiting_;
};

}  // namespace quorvane
