// Losing the X display. GTK ends the process at once with status 1 when its connection to the
// display breaks; the receiver ends as an asked-for end does instead: its last words said, with
// status 0.
#pragma once

#include <functional>

namespace quorvane {

// From now on a broken connection to the display of GDK (when it is an X display), or to any
// other display of the process, runs `last_words` and ends the process with status 0. They run
// inside the call that found the connection broken, where GTK and the display are beyond use:
// they may do nothing of either, only plain system work such as removing files.
void end_cleanly_when_display_is_lost(std::function<void()> last_words);

}  // namespace quorvane
