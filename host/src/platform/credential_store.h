// The platform's credential store, holding the one entry of the service token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorvane {

// The account name of the token entry; its service name is the application identifier.
inline constexpr std::string_view kTokenAccount = "session-token";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Creates the entry or replaces its secret.
  virtual Status write(const std::string& secret) = 0;

  // The entry's secret, std::nullopt when there is no entry, or the store's failure text.
  virtual Result<std::optional<std::string>> read() = 0;

  // Removes the entry; a missing entry counts as removed.
  virtual Status remove() = 0;
};

}  // namespace quorvane
