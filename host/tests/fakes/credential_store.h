// A credential store in memory whose operations can be made to fail.
#pragma once

#include <optional>
#include <string>

#include "platform/credential_store.h"

namespace quorvane {

class FakeCredentialStore : public CredentialStore {
 public:
  std::optional<std::string> entry;
  // A failure text per operation; empty means the operation works.
  std::string write_error, read_error, remove_error;
  int reads = 0;

  Status write(const std::string& secret) override {
    if (!write_error.empty()) return fail(write_error);
    entry = secret;
    return Ok{};
  }
  Result<std::optional<std::string>> read() override {
    ++reads;
    if (!read_error.empty()) return fail(read_error);
    return entry;
  }
  Status remove() override {
    if (!remove_error.empty()) return fail(remove_error);
    entry.reset();
    return Ok{};
  }
};

}  // namespace quorvane
