// What may lie where the receiver expects one of its small regular files: every other kind of
// file, and a regular file too large to be one of them. Reading any of them must answer at once.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/files.h"

namespace quorvane {

struct OddFile {
  const char* what;
  std::function<void(const std::filesystem::path&)> make;
  int read_error;  // what reading it fails with
};

// Valid UTF-8 and one JSON value: only its size keeps it from being read.
inline const std::string kOversizeContent = "{\"did\":1}" + std::string(kSmallFileLimit, ' ');

inline const std::vector<OddFile>& odd_files() {
  namespace fs = std::filesystem;
  static const std::vector<OddFile> kinds{
      {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, EINVAL},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, EINVAL},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, EISDIR},
      {"a file over the size limit", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << kOversizeContent; },
       EFBIG},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); }, ENOENT},
  };
  return kinds;
}

}  // namespace quorvane
