/*
 * Finds the running program's own file by resolving the /proc/self/exe link to a canonical path.
 */
#include <filesystem>
#include <system_error>

#include "platform/login_item.h"

namespace quorvane {

Result<std::string> canonical_executable_path() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::canonical("/proc/self/exe", ec);
  // When the link cannot be resolved, the system's error text is returned instead of a path.
  if (ec) return fail(ec.message());
  return path.string();
}

}  // namespace quorvane
