// The platform's credential store, holding the one entry of the service token.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorvane {

// The account name of the token entry; its service name is the application identifier.
inline constexpr std::string_view kTokenAccount = "session-token";

// Every operation is started on the event loop and never waits there: it calls done exactly
// once, on the event loop, when the store has answered. That may be much later: a locked store
// first asks the user to unlock it, and the user may take their time.
class CredentialStore {
 public:
  using Done = std::function<void(Status)>;
  using ReadDone = std::function<void(Result<std::optional<std::string>>)>;

  virtual ~CredentialStore() = default;

  // Creates the entry or replaces its secret.
  virtual void write(const std::string& secret, Done done) = 0;

  // The entry's secret, std::nullopt when there is no entry, or the store's failure text.
  virtual void read(ReadDone done) = 0;

  // Removes the entry; a missing entry counts as removed.
  virtual void remove(Done done) = 0;
};

}  // namespace quorvane
