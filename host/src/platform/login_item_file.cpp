#include "platform/login_item_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "core/files.h"

namespace quorvane {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoHome = "Failed to find home directory";

Error system_error(int code) { return fail(std::system_category().message(code)); }

// Something at the path, a dangling symbolic link included.
bool something_at(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status make_private_parent(const fs::path& parent) {
  if (parent.empty() || something_at(parent)) return Ok{};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (!ec) fs::permissions(parent, fs::perms::owner_all, ec);
  if (ec) return fail(ec.message());
  return Ok{};
}

Status make_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return system_error(errno);
  return Ok{};
}

}  // namespace

LoginItemFile::LoginItemFile(std::string program, std::string file_name, std::string content, LocateFolder locate)
    : program_(std::move(program)),
      file_name_(std::move(file_name)),
      content_(std::move(content)),
      locate_(std::move(locate)) {}

Status LoginItemFile::enable() {
  std::error_code ec;
  if (!fs::exists(program_, ec)) return fail("app path doesn't exist: " + program_);
  std::optional<LoginItemLocation> where = locate_();
  if (!where) return fail(kNoHome);
  if (Status made = make_private_parent(where->private_parent); !made) return made;
  if (Status made = make_folder(where->folder); !made) return made;
  // Replaced in one rename: whatever lies at the name, a link or a FIFO, is not written through.
  return replace_file(where->folder / file_name_, where->folder / ("." + file_name_ + ".tmp"), content_);
}

Status LoginItemFile::disable() {
  std::optional<LoginItemLocation> where = locate_();
  if (!where) return Ok{};  // no home: there can be no file either
  const fs::path file = where->folder / file_name_;
  if (!something_at(file)) return Ok{};
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return system_error(errno);
  return Ok{};
}

Result<bool> LoginItemFile::query() {
  std::optional<LoginItemLocation> where = locate_();
  if (!where) return fail(kNoHome);
  return something_at(where->folder / file_name_);
}

}  // namespace quorvane
