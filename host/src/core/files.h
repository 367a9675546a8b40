// Small files of the receiver's own, in folders that anyone may have put anything into: a FIFO
// or a device where a file belongs never holds the program up, a huge file is not read, and
// nothing is written through a link that lies at a file's name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorvane {

// The most read_small_file reads: far above any record of ours (tens of bytes) or a system
// file it reads (a few lines).
inline constexpr std::size_t kSmallFileLimit = 1 << 20;

// Opens the path with `flags` (O_NONBLOCK, O_NOCTTY and O_CLOEXEC added, so that opening a FIFO
// or a device never waits) when it is a regular file. Answers the descriptor, or -1 with errno
// set: the open's own error, EISDIR for a folder, EINVAL for any other kind of file.
int open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);

struct FileRead {
  std::string bytes;
  int error = 0;  // errno of the failed step, 0 on success
};

// The whole content of the regular file at the path (a link to one is followed); EFBIG when it
// holds more than `limit` bytes.
FileRead read_small_file(const std::filesystem::path& path, std::size_t limit = kSmallFileLimit);

// Creates a file that is not there yet (a link at the name is not followed: it fails with
// EEXIST, as anything else there does) and writes all of the text into it. With `mode`, the file
// is made with exactly those permission bits, whatever the file-creation mask; without, with
// the default ones.
struct NewFile {
  std::optional<mode_t> mode;
  bool to_disk = false;  // the bytes are on the disk before it returns
};
Status write_new_file(const std::filesystem::path& path, std::string_view text, const NewFile& how = {});

// Replaces whatever is at the path by a regular file holding the text, in one rename: the text
// goes into `temp`, a name in the same folder where whatever lies is removed first, and that file
// is renamed onto the path. A link at the path is replaced, not followed. When writing or the
// rename fails, `temp` is removed and the path keeps what it held. With `how.to_disk` the
// rename is also put on the disk as far as the file system allows (never a failure: some
// network and shared-folder file systems refuse to flush a folder).
Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view text,
                    const NewFile& how = {});

// The user's home folder: HOME when set and not empty, else the user database's entry for this
// user; nothing when neither names one.
std::optional<std::string> user_home_directory();

}  // namespace quorvane
