// The credential store on the Secret Service (GNOME Keyring, KWallet) through libsecret.
#pragma once

#include <chrono>
#include <string>

#include "platform/credential_store.h"

namespace quorvane {

// The entry is the item whose attributes "service" and "account" hold the two names.
// Every call gives up after `limit`: a keyring that asks the user for a password, or a
// Secret Service that never answers, must not hold the event loop. A call given up reads
// as a failure with the cancellation's text.
class LibsecretStore : public CredentialStore {
 public:
  LibsecretStore(std::string service, std::string account,
                 std::chrono::milliseconds limit = std::chrono::seconds(5));

  Status write(const std::string& secret) override;
  Result<std::optional<std::string>> read() override;
  Status remove() override;

 private:
  std::string service_;
  std::string account_;
  std::chrono::milliseconds limit_;
};

}  // namespace quorvane
