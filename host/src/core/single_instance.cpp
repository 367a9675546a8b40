#include "core/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/text.h"

namespace quorvane {

namespace {

constexpr std::string_view kSeparator("\0\0", 2);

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

// The socket may lie in a folder that every user can write to: a file there that another user
// owns is nobody we may talk to, nor remove.
bool owned_by_someone_else(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::getuid();
}

int listen_on(const std::string& path) {
  sockaddr_un addr{};
  if (!make_address(path, addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string single_instance_socket_path(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name) {
    if (c == '.' || c == '-') c = '_';
  }
  // Another user can put a file at a fixed name in the shared /tmp: the user's own runtime
  // folder is preferred.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder = runtime && runtime[0] == '/' ? runtime : "/tmp";
  if (folder.back() != '/') folder += '/';
  return folder + name + "_si.sock";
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

SingleInstanceGuard::Outcome SingleInstanceGuard::start(const std::string& path, const InstanceMessage& message,
                                                        std::unique_ptr<SingleInstanceGuard>& guard) {
  sockaddr_un addr{};
  if (!make_address(path, addr) || owned_by_someone_else(path)) return Outcome::Unguarded;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Outcome::Unguarded;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    send_all(fd, encode_instance_message(message));
    ::close(fd);
    return Outcome::HandedOver;
  }
  const int err = errno;
  ::close(fd);
  if (err != ENOENT && err != ECONNREFUSED) return Outcome::Unguarded;
  if (err == ECONNREFUSED) ::unlink(path.c_str());  // left behind by a copy that has ended
  int listener = listen_on(path);
  if (listener < 0) return Outcome::Unguarded;
  guard.reset(new SingleInstanceGuard(listener, path));
  return Outcome::Listening;
}

SingleInstanceGuard::~SingleInstanceGuard() {
  ::shutdown(fd_, SHUT_RDWR);  // wakes the accepting thread
  if (server_.joinable()) server_.join();
  ::close(fd_);
}

void SingleInstanceGuard::serve(std::function<void(InstanceMessage)> on_message) {
  const int listener = fd_;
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
