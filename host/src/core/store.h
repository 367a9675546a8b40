// The local store: the signed-in session and the installation identifier, kept in the
// per-user application data directory; the session's token lives in the credential store.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/credential_store.h"

namespace quorvane {

// The path of `name` in the application data directory ($XDG_DATA_HOME when it is an
// absolute path, else .local/share in the user's home folder (user_home_directory), joined with
// the application identifier). The directory is created, with its parents, on every call. Fails
// with "unknown path" when there is no home.
Result<std::filesystem::path> data_file(std::string_view name);

// The saved session with its token from the credential store, or null. Never fails: a
// missing or unreadable file, anything but a regular file (a FIFO, a device, a folder), a file
// larger than kSmallFileLimit, or text that is not one JSON value, reads as null. Answers
// through done once the credential store has answered (at once when it is not asked).
void load_session(CredentialStore& credentials, std::function<void(Json)> done);

// Saves the page's session record: a string `token` goes to the credential store, the rest
// to session.json. Null signs out: the token entry and session.json are deleted. Answers
// through done once the credential store has answered and the file is written.
void save_session(CredentialStore& credentials, const Json& session, std::function<void(Status)> done);

// Runs the loads and saves of the session one at a time, in the order they are asked for,
// each once the one before has answered: saves take effect in their order, and a load never
// sees half a save. Used on the event loop only.
class SessionStore {
 public:
  explicit SessionStore(CredentialStore& credentials) : credentials_(credentials) {}

  void load(std::function<void(Json)> done);
  void save(Json session, std::function<void(Status)> done);

 private:
  // A queued operation: it calls finished once it has answered.
  using Operation = std::function<void(std::function<void()> finished)>;
  void enqueue(Operation operation);
  void start_next();

  CredentialStore& credentials_;
  std::deque<Operation> queue_;
  bool running_ = false;
};

// The installation identifier: made once (32 lowercase hex digits of a random UUID) and
// afterwards read back exactly as stored, a line end after it included. A file that holds no
// identifier (empty, say) is replaced by a new one. A new one is written whole and flushed before
// it is renamed into place: a failed or interrupted write leaves no part of it. Anything but a
// regular file in its place fails and is left there.
Result<std::string> device_id();

}  // namespace quorvane
