#include "core/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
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
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".local" / "share";
  return {};
}

struct FileRead {
  std::string bytes;
  int error = 0;  // errno of the failed step, 0 on success
};

FileRead read_whole(const fs::path& path) {
  FileRead result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, errno};
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      result.bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      result.error = errno;
      break;
    }
  }
  ::close(fd);
  return result;
}

// Creates or truncates the file (mode 0666 reduced by the umask) and writes all of `text`.
Status write_whole(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(error_text(errno));
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return fail(error_text(error));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return fail(error_text(errno));
  return Ok{};
}

// Deletes the file; a missing file counts as deleted.
Status delete_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(error_text(errno));
  return Ok{};
}

// Exactly one JSON value, white space around it allowed; discarded otherwise.
Json parse_one_value(const std::string& text) {
  if (text.starts_with("\xEF\xBB\xBF")) return Json::value_t::discarded;  // a BOM is not JSON
  return Json::parse(text, nullptr, false);
}

// Moves a string `token` into the credential store; any other record clears the entry.
Result<Json> store_token(CredentialStore& credentials, const Json& session) {
  const auto token = session.find("token");  // end() for a value that is no object
  if (token == session.end() || !token->is_string()) {
    if (Status removed = credentials.remove(); !removed) return fail(removed.error());
    return session;
  }
  if (Status written = credentials.write(token->get<std::string>()); !written) return fail(written.error());
  Json rest = session;
  rest.erase("token");
  return rest;
}

Status sign_out(CredentialStore& credentials, const fs::path& session_file) {
  const Status token = credentials.remove();
  const Status file = delete_file(session_file);
  return token ? file : token;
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

Json load_session(CredentialStore& credentials) {
  const Result<fs::path> path = data_file(kSessionFile);
  if (!path) return nullptr;
  const FileRead file = read_whole(path.value());
  if (file.error || !is_utf8(file.bytes)) return nullptr;
  Json session = parse_one_value(file.bytes);
  if (session.is_discarded()) return nullptr;
  if (session.is_object() && !session.contains("token")) {
    const Result<std::optional<std::string>> token = credentials.read();
    if (token && token.value()) session["token"] = *token.value();
  }
  return session;
}

Status save_session(CredentialStore& credentials, const Json& session) {
  const Result<fs::path> path = data_file(kSessionFile);
  if (!path) return fail(path.error());
  if (session.is_null()) return sign_out(credentials, path.value());

  const Result<Json> rest = store_token(credentials, session);
  if (!rest) return fail(rest.error());
  const fs::path temp = fs::path(path.value()).replace_extension("tmp");
  if (Status written = write_whole(temp, rest.value().dump()); !written) return written;
  ::chmod(temp.c_str(), 0600);  // best effort: the record holds no secret
  if (::rename(temp.c_str(), path.value().c_str()) != 0) return fail(error_text(errno));
  return Ok{};
}

Result<std::string> device_id() {
  const Result<fs::path> path = data_file(kIdFile);
  if (!path) return fail(path.error());
  const FileRead file = read_whole(path.value());
  if (file.error == ENOENT) {
    std::string id = new_installation_id();
    if (Status written = write_whole(path.value(), id); !written) return fail(written.error());
    return id;
  }
  if (file.error) return fail(error_text(file.error));
  if (!is_utf8(file.bytes)) return fail(error_text(EILSEQ));
  return file.bytes;
}

}  // namespace quorvane
