// The command bridge: the page invokes named commands with a JSON object of arguments and
// gets exactly one answer, a JSON result or an error text.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quorvane {

struct App;
class WorkerPool;

// Hands one answer back to the page; may be called from any thread.
using Resolver = std::function<void(Result<Json>)>;

enum class ArgType { String, Boolean, Any, OptionalAny };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

enum class RunsOn { EventLoop, Worker };

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;
  RunsOn runs_on;
  // Given the arguments in the table's order, already checked against their types.
  std::function<Result<Json>(App&, const std::vector<Json>&)> run;
  // Set in place of run by a command that answers later: it is started like run and hands
  // its one answer to the resolver when its work ends (for one of the event loop, from a
  // completion on the loop), so the loop never waits for that work.
  std::function<void(App&, const std::vector<Json>&, Resolver)> run_later = nullptr;
};

enum class Dispatch { Handled, NotHandled };

// Runs the named command of table: on the calling (event-loop) thread, or as a task of pool.
// The resolver gets exactly one answer: when run returns, or when a command that answers
// later gives it. A name outside the table answers NotHandled and the resolver is not called.
Dispatch dispatch_command(std::span<const Command> table, App& app, WorkerPool& pool, std::string_view name,
                          const Json& args, Resolver resolve);

// The arguments in the order of the command's argument descriptions, or the bridge's rejection text.
Result<std::vector<Json>> take_args(const Command& command, const Json& args);

// The bridge's own rejection of a name it does not know.
std::string command_not_found(std::string_view name);

}  // namespace quorvane
