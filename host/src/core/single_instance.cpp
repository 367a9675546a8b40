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
#include <optional>
#include <utility>

#include "core/text.h"

namespace quorvane {

namespace {

constexpr std::string_view kSeparator("\0\0", 2);

// A descriptor that is closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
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
  if (folder.create) ::mkdir(folder.path.c_str(), 0700);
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

std::optional<Claim> claim(const GuardFolder& folder, const std::string& name) {
  Fd dir = open_own_folder(folder);
  if (!dir) return std::nullopt;
  Claim c{open_lock_file(dir.get(), name + "_si.start.lock"), open_lock_file(dir.get(), name + "_si.lock")};
  if (!c.turn || !c.life || flock_retrying(c.turn.get(), LOCK_EX) != 0) return std::nullopt;
  if (flock_retrying(c.life.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::nullopt;
    c.life = Fd();
  }
  return c;
}

// Connected to a copy of this user's that listens at the path; empty when there is none.
Fd connect_to_copy(const std::string& path) {
  sockaddr_un addr{};
  if (!make_address(path, addr)) return Fd();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fd();
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  return rc == 0 && peer_is_this_user(fd.get()) ? std::move(fd) : Fd();
}

// Whatever a copy that has ended, or anything else, left at the socket path: a file, a link or an
// empty folder. Only the holder of the lock calls this, once no copy answers there.
void remove_leftover(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno == EISDIR) ::rmdir(path.c_str());
}

// -1 when the socket cannot be made there (for instance the path is too long for an address).
int listen_on(const std::string& path) {
  sockaddr_un addr{};
  if (!make_address(path, addr)) return -1;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0) {
    return -1;
  }
  return fd.release();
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
  for (const GuardFolder& folder : folders) {
    std::optional<Claim> c = claim(folder, std::string(name));
    if (!c) continue;
    const std::string socket = folder.path + "/" + std::string(name) + "_si.sock";
    // With the lock in hand this still finds a copy that takes no lock (of an earlier release).
    if (Fd copy = connect_to_copy(socket)) {
      send_all(copy.get(), encode_instance_message(message));
      return Outcome::HandedOver;
    }
    if (!c->life) return Outcome::Unreachable;
    remove_leftover(socket);
    guard.reset(new SingleInstanceGuard(c->life.release(), listen_on(socket)));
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
