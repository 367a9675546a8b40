// The bridge's argument check: arbitrary JSON text as the arguments of a command of the real table
// (picked by the first byte). Only take_args runs; the commands themselves never do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/bridge.h"
#include "core/commands.h"

using namespace quorvane;

namespace {

bool has_type(const Json& value, ArgType type) {
  if (type == ArgType::String) return value.is_string();
  if (type == ArgType::Boolean) return value.is_boolean();
  return true;
}

// Whether the arguments satisfy every key of the command, judged apart from the bridge's own loop.
bool acceptable(const Command& command, const Json& args) {
  for (const ArgSpec& spec : command.args) {
    if (!args.is_object()) return false;
    const auto it = args.find(spec.key);
    if (it == args.end() ? spec.type != ArgType::OptionalAny : !has_type(*it, spec.type)) return false;
  }
  return true;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto table = command_table();
  const Command& command = table[data[0] % table.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const Json args = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return 0;

  const Result<std::vector<Json>> values = take_args(command, args);
  check(values.ok() == acceptable(command, args));
  if (!values.ok()) {
    const std::string& error = values.error();
    check(error.starts_with("invalid args `"));
    check(error.find("` for command `" + std::string(command.name) + "`: ") != std::string::npos);
    return 0;
  }
  check(values.value().size() == command.args.size());
  for (std::size_t i = 0; i < command.args.size(); ++i) {
    const ArgSpec& spec = command.args[i];
    const Json& value = values.value()[i];
    check(args.contains(spec.key) ? value == args.at(spec.key) : value.is_null());
  }
  return 0;
}
