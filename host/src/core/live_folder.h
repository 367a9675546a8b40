// A private folder that lasts as long as the process that made it, in a shared place such as
// the temporary folder. The process holds a lock on a file in it for its life; a folder of the
// same kind whose lock nobody holds was left by a process that ended without removing it
// (killed, or aborted), and the next one made removes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "core/result.h"

namespace quorvane {

class LiveFolder {
 public:
  // First removes, from every base folder, the folders of this user's named `prefix` and six
  // characters that were left behind; then makes a new one (mode 0700) in the first base folder
  // where that can be done. Folders of other users, folders whose process still runs and folders
  // without a lock file (of a process still making its folder) are left alone. Answers the
  // error of the last base tried.
  static Result<LiveFolder> make(const std::vector<std::string>& bases, std::string_view prefix);

  LiveFolder(LiveFolder&& other) noexcept;
  LiveFolder& operator=(LiveFolder&& other) noexcept;
  ~LiveFolder() { remove(); }

  const std::string& path() const { return path_; }

  // Removes the files in the folder and the folder, at once and only with plain system calls:
  // it may be called when nothing else of the process can run any more.
  void remove();

 private:
  LiveFolder(std::string path, Fd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;  // empty once removed
  Fd lock_;
};

}  // namespace quorvane
