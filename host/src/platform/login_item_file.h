// A login item kept as one file: it is on exactly when something exists at the file's path.
// The formats (XDG autostart entry, launch agent) differ only in where the file lives and
// what it says.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/login_item.h"

namespace quorvane {

struct LoginItemLocation {
  std::filesystem::path folder;  // holds the file; made when missing (not its parent)
  // A parent of `folder` that is made, with its own parents, readable by the owner only,
  // when it is missing. Empty when the folder's parent must already exist.
  std::filesystem::path private_parent;
};

// Where the file's folder is, or nothing when no home directory can be found.
using LocateFolder = std::function<std::optional<LoginItemLocation>()>;

class LoginItemFile : public LoginItemFacility {
 public:
  LoginItemFile(std::string program, std::string file_name, std::string content, LocateFolder locate);

  Status enable() override;
  Status disable() override;
  Result<bool> query() override;

 private:
  std::string program_;
  std::string file_name_;
  std::string content_;
  LocateFolder locate_;
};

}  // namespace quorvane
