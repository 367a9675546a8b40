#include "platform/linux/display_loss.h"

#include <gdk/gdkx.h>
#include <unistd.h>

#include <cstdio>

namespace quorvane {

namespace {

std::function<void()>& last_words() {
  static std::function<void()> words;
  return words;
}

// Xlib's handler of a broken connection must not return (Xlib would end the process with
// status 1), and nothing may call into Xlib or GTK again: the process ends here.
int on_connection_lost(Display* display) {
  std::fprintf(stderr, "Lost the connection to the display %s: ending.\n", DisplayString(display));
  if (last_words()) last_words()();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

void end_cleanly_when_display_is_lost(std::function<void()> words) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  last_words() = std::move(words);
  XSetIOErrorHandler(on_connection_lost);
}

}  // namespace quorvane
