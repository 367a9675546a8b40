// A credential store in memory whose operations can be made to fail, and made to wait.
#pragma once

#include <deque>
#include <functional>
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
  // When set, each operation waits in `held` until the test answers it (as a store that asks the
  // user first), and takes effect only then; otherwise every operation answers at once.
  bool hold = false;
  std::deque<std::function<void()>> held;

  // Answers the oldest waiting operation.
  void answer_next() {
    std::function<void()> next = std::move(held.front());
    held.pop_front();
    next();
  }

  void write(const std::string& secret, Done done) override {
    answer([this, secret, done] {
      if (!write_error.empty()) return done(fail(write_error));
      entry = secret;
      done(Ok{});
    });
  }
  void read(ReadDone done) override {
    ++reads;
    answer([this, done] {
      if (!read_error.empty()) return done(fail(read_error));
      done(entry);
    });
  }
  void remove(Done done) override {
    answer([this, done] {
      if (!remove_error.empty()) return done(fail(remove_error));
      entry.reset();
      done(Ok{});
    });
  }

 private:
  void answer(std::function<void()> operation) {
    if (hold) held.push_back(std::move(operation));
    else operation();
  }
};

}  // namespace quorvane
