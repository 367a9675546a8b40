#include "platform/linux/xtest_injector.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "platform/linux/x_display.h"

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

// The texts of an injector that cannot be made say what was found, each as a marker the page
// reads followed by the display's name (empty when DISPLAY is not set): no connection to the
// display (no name, no server there, or the server refused it), or a display without XTEST.
Error no_display() { return fail(std::string(kNoDisplay) + x_display_name()); }
Error no_xtest() { return fail(std::string(kNoXTest) + x_display_name()); }

}  // namespace

// The prompt and the private source have no counterpart on X: there is nothing to ask, and
// the server merges injected keys with the physical keyboard's state.
MadeInjector XTestInjectorFactory::make(const InjectorSettings& settings) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return no_display();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return no_xtest();
  }
  return std::make_unique<KeyInjector>(std::make_unique<XTestPoster>(display), settings.release_on_drop);
}

}  // namespace quorvane
