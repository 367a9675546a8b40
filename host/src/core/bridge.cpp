/*
 * Checks a command's JSON arguments against its argument descriptions and runs it on the event
 * loop or as a pool task. dispatch_command finds the command by name and does the argument check
 * inside the run step. As a result, a rejection reaches the resolver on the same thread the
 * command would have run on. Rejection texts follow fixed patterns built by the helpers below.
 */
#include "core/bridge.h"

#include <algorithm>

#include "core/worker_pool.h"

namespace quorvane {

namespace {

// Gives "invalid args `k` for command `c`: " followed by the description.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view description) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(description);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

// Examples: true gives "boolean `true`", 3 gives "integer `3`", and "x" gives string "x" with
// dump's quotes.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

bool has_type(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::String: return value.is_string();
    case ArgType::Boolean: return value.is_boolean();
    case ArgType::Any:
    case ArgType::OptionalAny: return true;
  }
  return false;
}

const char* expected(ArgType type) {
  return type == ArgType::String ? "a string" : type == ArgType::Boolean ? "a boolean" : "any value";
}

}  // namespace

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// Values come out in the table's order, whatever the object's order. Keys the table does not name
// are ignored, and an absent OptionalAny key gives null. A non-object args fails at the first
// described key, even an optional one, while a command with no keys accepts any JSON.
Result<std::vector<Json>> take_args(const Command& command, const Json& args) {
  std::vector<Json> values;
  for (const ArgSpec& spec : command.args) {
    const bool present = args.is_object() && args.contains(spec.key);
    if (!present) {
      if (spec.type == ArgType::OptionalAny && args.is_object()) {
        values.emplace_back(nullptr);
        continue;
      }
      return fail(invalid_args(spec.key, command.name, missing_key(command.name, spec.key)));
    }
    const Json& value = args.at(spec.key);
    if (!has_type(value, spec.type)) {
      return fail(invalid_args(spec.key, command.name,
                               "invalid type: " + describe(value) + ", expected " + expected(spec.type)));
    }
    values.push_back(value);
  }
  return values;
}

Dispatch dispatch_command(std::span<const Command> table, App& app, WorkerPool& pool, std::string_view name,
                          const Json& args, Resolver resolve) {
  auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
  if (it == table.end()) return Dispatch::NotHandled;
  const Command& command = *it;
  // The lambda copies args so a posted task keeps its own value, but it references command and
  // app, which must outlive the task.
  auto run = [&command, &app, args](const Resolver& answer) {
    Result<std::vector<Json>> values = take_args(command, args);
    if (!values) return answer(Error{values.error()});
    // A run_later command takes the resolver and answers on its own; for the others, run's result
    // is handed over here.
    if (command.run_later) return command.run_later(app, values.value(), answer);
    answer(command.run(app, values.value()));
  };
  if (command.runs_on == RunsOn::EventLoop) {
    run(resolve);
  } else {
    // The task owns copies of run and the resolver. Handled is returned before the command has
    // run.
    pool.post([run, resolve = std::move(resolve)] { run(resolve); });
  }
  return Dispatch::Handled;
}

}  // namespace quorvane
