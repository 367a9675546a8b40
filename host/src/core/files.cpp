/*
 * Handles small files in folders whose contents cannot be relied on. Opening goes through
 * open_regular_file, which refuses anything but a regular file. Reading stops one buffer past a
 * byte limit. Writing creates a file that must not exist yet, optionally with an exact mode and
 * flushed to disk. replace_file builds on write_new_file: it writes a temporary name, then renames
 * it over the target. Failures come back as a Status carrying strerror's text.
 */
#include "core/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quorvane {
namespace {

// Turns an errno value into a failure with strerror's text.
Error system_error(int code) { return fail(std::strerror(code)); }

// Closes the descriptor and answers the failure of errno as it was before.
Error close_failed(int fd) {
  // errno is saved first because close may overwrite it.
  const int code = errno;
  ::close(fd);
  return system_error(code);
}

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may take fewer bytes than asked, so the loop drops what was written and writes the
    // rest. An interrupted write (EINTR) is simply retried.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

// Puts the folder's entries (a rename into it) on the disk, where the file system can.
void flush_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

int open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st {};
  // fstat checks the descriptor just opened, so the test applies to the very file that was opened.
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    // errno is put back after close so the caller sees fstat's error.
    errno = code;
    return -1;
  }
  if (S_ISREG(st.st_mode)) return fd;
  ::close(fd);
  errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  return -1;
}

FileRead read_small_file(const std::filesystem::path& path, std::size_t limit) {
  const int fd = open_regular_file(path, O_RDONLY);
  // The open's errno is handed up with no bytes.
  if (fd < 0) return {{}, errno};
  FileRead result;
  char buffer[4096];
  // One byte past the limit tells a file that is too large, also one whose size the system
  // does not report.
  while (result.bytes.size() <= limit) {
    // For example, with the default 1048576-byte limit, 256 full reads reach exactly the limit.
    // The size is still not above it, so one more read runs: 0 means the file fit, and anything
    // more makes the size exceed the limit.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      result.bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      result.error = errno;
      break;
    }
  }
  ::close(fd);
  if (!result.error && result.bytes.size() > limit) result.error = EFBIG;
  // On any error the partial bytes are dropped, so callers never see part of a file.
  if (result.error) result.bytes.clear();
  return result;
}

Status write_new_file(const std::filesystem::path& path, std::string_view text, const NewFile& how) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode.value_or(0666));
  if (fd < 0) return system_error(errno);
  if (Status written = write_all(fd, text); !written) {
    ::close(fd);
    return written;
  }
  // A failed fsync is reported with fsync's errno, not close's.
  if (how.to_disk && ::fsync(fd) != 0) return close_failed(fd);
  if (how.mode) (void)::fchmod(fd, *how.mode);  // the creation mask may have taken bits away
  if (::close(fd) != 0) return system_error(errno);
  return Ok{};
}

Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view text,
                    const NewFile& how) {
  // write_new_file refuses a name that exists, so a leftover temp file is removed first. ENOENT
  // only means nothing was there.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return system_error(errno);
  Status placed = write_new_file(temp, text, how);
  // The rename runs only after the whole text was written, so the path never holds a partial file.
  if (placed && ::rename(temp.c_str(), path.c_str()) != 0) placed = system_error(errno);
  if (!placed) {
    ::unlink(temp.c_str());
    return placed;
  }
  // The parent folder is flushed so that the rename itself reaches the disk.
  if (how.to_disk) flush_folder(path.parent_path());
  return Ok{};
}

std::optional<std::string> user_home_directory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home);
  // sysconf may report no limit (-1), in which case a 16384-byte buffer is used.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // getpwuid_r can succeed and still find no entry, leaving found null.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace quorvane
