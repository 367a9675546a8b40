#include "core/live_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorvane {

namespace {

// The lock file in every live folder, and the name it is made under before it is locked.
constexpr const char* kLock = ".lock";
constexpr const char* kNewLock = ".lock.new";
constexpr std::string_view kRandomPart = "XXXXXX";

// The names in the open folder, "." and ".." left out.
std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  const int fd = ::dup(folder);
  DIR* entries = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!entries) {
    if (fd >= 0) ::close(fd);
    return names;
  }
  while (const dirent* e = ::readdir(entries)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(entries);
  return names;
}

// Removes the folder at the name in the open base: what lies in it (no link is followed), then
// the folder. A folder that holds a folder stays.
void remove_folder(int base, const std::string& name) {
  Fd folder(::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  for (const std::string& entry : names_in(folder.get())) ::unlinkat(folder.get(), entry.c_str(), 0);
  ::unlinkat(base, name.c_str(), AT_REMOVEDIR);
}

// The lock of the folder at the name in the open base, when it is a folder of this user's whose
// lock file nobody holds: its process has ended.
Fd lock_of_ended(int base, const std::string& name) {
  Fd folder(::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!folder || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::getuid()) return Fd();
  Fd lock(::openat(folder.get(), kLock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return Fd();
  // Still in its folder: not the lock of a folder that its process removed a moment ago.
  return ::fstat(lock.get(), &st) == 0 && st.st_nlink > 0 ? std::move(lock) : Fd();
}

bool is_live_folder_name(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + kRandomPart.size() && name.starts_with(prefix);
}

void remove_ended(const std::string& base, std::string_view prefix) {
  Fd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  for (const std::string& name : names_in(folder.get())) {
    if (!is_live_folder_name(name, prefix)) continue;
    if (Fd lock = lock_of_ended(folder.get(), name)) remove_folder(folder.get(), name);
  }
}

// The lock of a new folder, taken before the file has the name that others look for: nobody
// ever finds the lock file of a running process unlocked.
Fd take_lock(const std::string& path) {
  Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return Fd();
  Fd lock(::openat(folder.get(), kNewLock, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 ||
      ::renameat(folder.get(), kNewLock, folder.get(), kLock) != 0) {
    return Fd();
  }
  return lock;
}

}  // namespace

Result<LiveFolder> LiveFolder::make(const std::vector<std::string>& bases, std::string_view prefix) {
  for (const std::string& base : bases) remove_ended(base, prefix);
  int error = ENOENT;
  for (const std::string& base : bases) {
    std::string path = base + "/" + std::string(prefix) + std::string(kRandomPart);
    if (!::mkdtemp(path.data())) {
      error = errno;
      continue;
    }
    if (Fd lock = take_lock(path)) return LiveFolder(std::move(path), std::move(lock));
    error = errno;
    remove_folder(AT_FDCWD, path);
  }
  return fail(std::strerror(error));
}

LiveFolder::LiveFolder(LiveFolder&& other) noexcept
    : path_(std::exchange(other.path_, std::string())), lock_(std::move(other.lock_)) {}

LiveFolder& LiveFolder::operator=(LiveFolder&& other) noexcept {
  std::swap(path_, other.path_);
  std::swap(lock_, other.lock_);
  return *this;
}

void LiveFolder::remove() {
  if (path_.empty()) return;
  remove_folder(AT_FDCWD, path_);
  path_.clear();
  lock_ = Fd();
}

}  // namespace quorvane
