// Key injection into the X display through the XTEST extension. X asks no permission: an
// injector is made whenever the display opens and offers XTEST.
#pragma once

#include <string_view>

#include "platform/key_injector.h"

namespace quorvane {

// The markers of the two failures to make an injector; the display's name follows each.
inline constexpr std::string_view kNoDisplay = "NO_DISPLAY:";
inline constexpr std::string_view kNoXTest = "NO_XTEST:";

class XTestInjectorFactory : public KeyInjectorFactory {
 public:
  KeySet key_set() const override { return KeySet::X11; }
  MadeInjector make(const InjectorSettings& settings) override;
};

}  // namespace quorvane
