// The X display this process connects to, as Xlib and GTK find it: the value of DISPLAY.
#pragma once

#include <cstdlib>
#include <string>

namespace quorvane {

// The value of DISPLAY; empty when it is not set, which opens no display either.
inline std::string x_display_name() {
  const char* name = std::getenv("DISPLAY");
  return name ? name : "";
}

// The display named for a message: its name, or that DISPLAY is not set.
inline std::string x_display_described() {
  const std::string name = x_display_name();
  return name.empty() ? "DISPLAY is not set" : name;
}

}  // namespace quorvane
