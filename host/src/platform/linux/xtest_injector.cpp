#include "platform/linux/xtest_injector.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quorvane {
namespace {

// One connection to the display ($DISPLAY) per injector. Each event is sent and processed by
// the server before post returns, so the events reach the focused window in order.
class XTestPoster : public KeyEventPoster {
 public:
  explicit XTestPoster(Display* display) : display_(display) {}
  ~XTestPoster() override { XCloseDisplay(display_); }

  // X keeps the modifier state itself, so the flags are not needed. A character key is a
  // keysym too, found like any other in the current keymap.
  bool post(const Key& key, bool down, std::uint64_t) override {
    const KeyCode code = XKeysymToKeycode(display_, key.code);
    if (code == 0) return false;
    if (!XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime)) return false;
    XSync(display_, False);
    return true;
  }

 private:
  Display* display_;
};

// The one text of an injector that cannot be made, whatever kept the display from serving:
// no display could be opened ($DISPLAY unset, the server gone), or it offers no XTEST.
Error no_connection() { return fail("no connection could be established: (failed creating event source)"); }

}  // namespace

// The prompt and the private source have no counterpart on X: there is nothing to ask, and
// the server merges injected keys with the physical keyboard's state.
MadeInjector XTestInjectorFactory::make(const InjectorSettings& settings) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return no_connection();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return no_connection();
  }
  return std::make_unique<KeyInjector>(std::make_unique<XTestPoster>(display), settings.release_on_drop);
}

}  // namespace quorvane
