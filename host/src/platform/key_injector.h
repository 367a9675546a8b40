// Making keyboard-event injectors: the platform tests whether the process may inject keys and
// opens its connection for one injector.
#pragma once

#include <memory>
#include <variant>

#include "core/key_injector.h"
#include "core/keys.h"
#include "core/result.h"

namespace quorvane {

struct InjectorSettings {
  bool prompt = true;           // ask the system to show its permission prompt when not trusted
  bool release_on_drop = true;  // release every key still held when the injector is dropped
  bool private_source = true;   // post independently of the physical keyboard's state
};

// Making was refused: the process is not trusted to inject keys.
struct NotTrusted {};

using MadeInjector = std::variant<std::unique_ptr<KeyInjector>, NotTrusted, Error>;

class KeyInjectorFactory {
 public:
  virtual ~KeyInjectorFactory() = default;

  // Which keys of the key table this platform posts.
  virtual KeySet key_set() const = 0;

  // A new injector, a refusal, or the text of any other failure.
  virtual MadeInjector make(const InjectorSettings& settings) = 0;
};

}  // namespace quorvane
