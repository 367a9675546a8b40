#include "core/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/fd.h"
#include "core/files.h"
#include "core/text.h"

namespace quorvane {

namespace {

constexpr std::string_view kSeparator("\0\0", 2);

std::optional<sockaddr_un> make_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}


std::string without_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The folder, when it is this user's and nobody else can write to it: its files cannot be
// replaced behind our back. A link at its path is not followed.
Fd open_own_folder(const GuardFolder& folder) {
  if (folder.create) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(folder.path).parent_path(), ignored);
    ::mkdir(folder.path.c_str(), 0700);
  }
  Fd fd(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  const bool own = fd && ::fstat(fd.get(), &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 022) == 0;
  return own ? std::move(fd) : Fd();
}

// A lock file of this user's in the folder, made when missing. Closed on exec, so that no
// program that the receiver starts keeps the lock after it.
Fd open_lock_file(int folder, const std::string& name) {
  Fd fd(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  const bool own = fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid();
  return own ? std::move(fd) : Fd();
}

int flock_retrying(int fd, int operation) {
  int rc;
  do rc = ::flock(fd, operation);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// What a start holds in the folder of its guard.
struct Claim {
  Fd turn;  // the start lock, held while this start decides
  Fd life;  // the running copy's lock; empty when another copy holds it
};

std::optional<Claim> claim(int dir, const std::string& name) {
  Claim c{open_lock_file(dir, name + "_si.start.lock"), open_lock_file(dir, name + "_si.lock")};
  if (!c.turn || !c.life || flock_retrying(c.turn.get(), LOCK_EX) != 0) return std::nullopt;
  if (flock_retrying(c.life.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::nullopt;
    c.life = Fd();
  }
  return c;
}

// A folder with files in it, which the holder of the lock could not clear away.
bool is_folder_with_entries(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec)) && !fs::is_empty(path, ec);
}

// The name in the open folder as a socket address: the folder's path and the name when that
// fits an address, else the same name reached through the open folder, which binding and
// connecting resolve to the folder itself however long its path is.
std::optional<sockaddr_un> address_in(int dir, const std::string& folder, const std::string& name) {
  if (std::optional<sockaddr_un> plain = make_address(folder + "/" + name)) return plain;
  const std::string through = "/proc/self/fd/" + std::to_string(dir);
  struct stat by_path {}, open {};
  const bool same = ::stat(through.c_str(), &by_path) == 0 && ::fstat(dir, &open) == 0 &&
                    by_path.st_dev == open.st_dev && by_path.st_ino == open.st_ino;
  return same ? make_address(through + "/" + name) : std::nullopt;
}

// Where the socket can be made in the open folder: the folder can be written, what lies at the
// name can be cleared away by the holder of the lock, and the name has an address. Nothing
// otherwise: then the folder is not used at all, so that whoever holds the lock can always be
// reached.
std::optional<sockaddr_un> socket_place(int dir, const std::string& folder, const std::string& name) {
  if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0 || is_folder_with_entries(folder + "/" + name)) {
    return std::nullopt;
  }
  return address_in(dir, folder, name);
}

// Connected to a copy of this user's that listens at the path; empty when there is none.
Fd connect_to_copy(const sockaddr_un& addr) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fd();
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  return rc == 0 && peer_is_this_user(fd.get()) ? std::move(fd) : Fd();
}

// Whatever a copy that has ended, or anything else, left at the socket path: a file, a link or an
// empty folder. Only the holder of the lock calls this, once no copy answers there.
void remove_leftover(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno == EISDIR) ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// -1 when the socket could not be made after all.
int listen_on(const sockaddr_un& addr) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0) {
    return -1;
  }
  return fd.release();
}

// $XDG_CACHE_HOME when it is an absolute path, else .cache in the user's home folder when that
// is one: never a folder that depends on where the program was started.
std::optional<std::string> user_cache_home() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') return without_trailing_slashes(cache);
  std::optional<std::string> home = user_home_directory();
  if (!home || !home->starts_with('/')) return std::nullopt;
  return without_trailing_slashes(*home) + "/.cache";
}

}  // namespace

std::string single_instance_name(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name) {
    if (c == '.' || c == '-') c = '_';
  }
  return name;
}

std::vector<GuardFolder> single_instance_folders(std::string_view identifier) {
  std::vector<GuardFolder> folders;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') folders.push_back({without_trailing_slashes(runtime), false});
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = without_trailing_slashes(tmp && tmp[0] == '/' ? tmp : "/tmp");
  folders.push_back({base + "/" + single_instance_name(identifier) + "-" + std::to_string(::getuid()), true});
  if (std::optional<std::string> cache = user_cache_home()) {
    folders.push_back({*cache + "/" + std::string(identifier), true});
  }
  return folders;
}

std::string encode_instance_message(const InstanceMessage& message) {
  std::string out = utf8_lossy(message.cwd);
  out += kSeparator;
  for (std::size_t i = 0; i < message.args.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out += utf8_lossy(message.args[i]);
  }
  return out;
}

InstanceMessage decode_instance_message(std::string_view bytes) {
  InstanceMessage m;
  std::size_t sep = bytes.find(kSeparator);
  if (sep == std::string_view::npos) {
    m.cwd = std::string(bytes);
    return m;
  }
  m.cwd = std::string(bytes.substr(0, sep));
  std::string_view rest = bytes.substr(sep + kSeparator.size());
  while (true) {
    std::size_t nul = rest.find('\0');
    m.args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return m;
}

SingleInstanceGuard::Outcome SingleInstanceGuard::start(const std::vector<GuardFolder>& folders, std::string_view name,
                                                        const InstanceMessage& message,
                                                        std::unique_ptr<SingleInstanceGuard>& guard) {
  const std::string socket = std::string(name) + "_si.sock";
  for (const GuardFolder& folder : folders) {
    Fd dir = open_own_folder(folder);
    if (!dir) continue;
    std::optional<sockaddr_un> address = socket_place(dir.get(), folder.path, socket);
    if (!address) continue;
    std::optional<Claim> c = claim(dir.get(), std::string(name));
    if (!c) continue;
    // With the lock in hand this still finds a copy that takes no lock (of an earlier release).
    if (Fd copy = connect_to_copy(*address)) {
      send_all(copy.get(), encode_instance_message(message));
      return Outcome::HandedOver;
    }
    if (!c->life) return Outcome::Unreachable;
    remove_leftover(dir.get(), socket);
    guard.reset(new SingleInstanceGuard(c->life.release(), listen_on(*address)));
    return Outcome::RunningCopy;
  }
  return Outcome::Unguarded;
}

SingleInstanceGuard::~SingleInstanceGuard() {
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // wakes the accepting thread
  if (server_.joinable()) server_.join();
  if (listener_ >= 0) ::close(listener_);
  ::close(lock_);
}

void SingleInstanceGuard::serve(std::function<void(InstanceMessage)> on_message) {
  if (listener_ < 0) return;
  const int listener = listener_;
  server_ = std::jthread([listener, on_message = std::move(on_message)] {
    while (true) {
      int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the guard was closed
      }
      // A sender that stalls is given up on rather than holding the queue.
      timeval limit{5, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::optional<std::string> bytes;
      if (peer_is_this_user(conn)) bytes = read_all(conn);
      ::close(conn);
      if (bytes) on_message(decode_instance_message(*bytes));
    }
  });
}

}  // namespace quorvane
