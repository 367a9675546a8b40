#include "core/store.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/config.h"
#include "core/files.h"
#include "core/text.h"

namespace quorvane {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSessionFile = "session.json";
constexpr std::string_view kIdFile = "installation-id";

std::string error_text(int error) { return std::strerror(error); }

// The XDG per-user data location; empty when it cannot be determined.
fs::path user_data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && fs::path(xdg).is_absolute()) return xdg;
  const std::optional<std::string> home = user_home_directory();
  if (home) return fs::path(*home) / ".local" / "share";
  return {};
}

// Deletes the file; a missing file counts as deleted.
Status delete_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(error_text(errno));
  return Ok{};
}

// Moves a string `token` into the credential store; any other record clears the entry.
// Answers with the record to write to the file.
void store_token(CredentialStore& credentials, const Json& session, std::function<void(Result<Json>)> done) {
  const auto token = session.find("token");  // end() for a value that is no object
  if (token == session.end() || !token->is_string()) {
    credentials.remove([session, done = std::move(done)](Status removed) {
      if (!removed) return done(fail(removed.error()));
      done(session);
    });
    return;
  }
  Json rest = session;
  rest.erase("token");
  credentials.write(token->get<std::string>(), [rest = std::move(rest), done = std::move(done)](Status written) {
    if (!written) return done(fail(written.error()));
    done(rest);
  });
}

void sign_out(CredentialStore& credentials, const fs::path& session_file, std::function<void(Status)> done) {
  credentials.remove([session_file, done = std::move(done)](Status token) {
    const Status file = delete_file(session_file);
    done(token ? file : token);
  });
}

// Writes session.json through a fresh session.tmp and one rename. The new content is on the
// disk before the rename, and the rename is flushed where the file system can: after a power
// cut the file holds either record, never an empty file. Only a failed write or rename fails.
Status write_session_file(const fs::path& path, const Json& record) {
  const fs::path temp = fs::path(path).replace_extension("tmp");
  return replace_file(path, temp, record.dump(), {.mode = 0600, .to_disk = true});
}

// The content of session.json, or null.
Json read_session_file() {
  const Result<fs::path> path = data_file(kSessionFile);
  if (!path) return nullptr;
  const FileRead file = read_small_file(path.value());
  if (file.error || !is_utf8(file.bytes)) return nullptr;
  Json session = parse_json_value(file.bytes);
  if (session.is_discarded()) return nullptr;
  return session;
}

// Whether the text is an installation identifier: 32 lowercase hexadecimal digits, with at most
// a line end after them (as an editor leaves it).
bool holds_installation_id(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(text.ends_with("\r\n") ? 2 : 1);
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string new_installation_id() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (unsigned char byte : uuid) {
    id += kDigits[byte >> 4];
    id += kDigits[byte & 0xF];
  }
  return id;
}

}  // namespace

Result<fs::path> data_file(std::string_view name) {
  const fs::path base = user_data_home();
  if (base.empty()) return fail("unknown path");
  const fs::path dir = base / app_info::kIdentifier;
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return fail(error.message());
  return dir / name;
}

void load_session(CredentialStore& credentials, std::function<void(Json)> done) {
  Json session = read_session_file();
  if (!session.is_object() || session.contains("token")) return done(std::move(session));
  credentials.read([session = std::move(session), done = std::move(done)](
                       Result<std::optional<std::string>> token) mutable {
    if (token && token.value()) session["token"] = *token.value();
    done(std::move(session));
  });
}

void save_session(CredentialStore& credentials, const Json& session, std::function<void(Status)> done) {
  const Result<fs::path> path = data_file(kSessionFile);
  if (!path) return done(fail(path.error()));
  if (session.is_null()) return sign_out(credentials, path.value(), std::move(done));
  store_token(credentials, session, [path = path.value(), done = std::move(done)](Result<Json> rest) {
    if (!rest) return done(fail(rest.error()));
    done(write_session_file(path, rest.value()));
  });
}

void SessionStore::load(std::function<void(Json)> done) {
  enqueue([this, done = std::move(done)](std::function<void()> finished) {
    load_session(credentials_, [done, finished = std::move(finished)](Json session) {
      done(std::move(session));
      finished();
    });
  });
}

void SessionStore::save(Json session, std::function<void(Status)> done) {
  enqueue([this, session = std::move(session), done = std::move(done)](std::function<void()> finished) {
    save_session(credentials_, session, [done, finished = std::move(finished)](Status saved) {
      done(std::move(saved));
      finished();
    });
  });
}

void SessionStore::enqueue(Operation operation) {
  queue_.push_back(std::move(operation));
  if (!running_) start_next();
}

void SessionStore::start_next() {
  if (queue_.empty()) {
    running_ = false;
    return;
  }
  running_ = true;
  Operation operation = std::move(queue_.front());
  queue_.pop_front();
  operation([this] { start_next(); });
}

Result<std::string> device_id() {
  const Result<fs::path> path = data_file(kIdFile);
  if (!path) return fail(path.error());
  const FileRead file = read_small_file(path.value());
  if (!file.error && holds_installation_id(file.bytes)) return file.bytes;
  if (file.error && file.error != ENOENT) return fail(error_text(file.error));
  // None yet, or a file without one (left empty by a full disk, say): a new one takes its place
  // whole, through installation-id.tmp and one rename, so that no failure leaves a part of it.
  std::string id = new_installation_id();
  const fs::path temp = fs::path(path.value()).replace_extension("tmp");
  const Status written = replace_file(path.value(), temp, id, {.mode = std::nullopt, .to_disk = true});
  if (!written) return fail(written.error());
  return id;
}

}  // namespace quorvane
