// Key injection into the X display through the XTEST extension. X asks no permission: an
// injector is made whenever the display opens and offers XTEST.
#pragma once

#include "platform/key_injector.h"

namespace quorvane {

class XTestInjectorFactory : public KeyInjectorFactory {
 public:
  KeySet key_set() const override { return KeySet::X11; }
  MadeInjector make(const InjectorSettings& settings) override;
};

}  // namespace quorvane
