// The real command table against the page's command list, written out here independently.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/commands.h"

namespace quorvane {
namespace {

// The arguments are listed in the order they are taken, so reordering them in the real table fails
// the comparison.
struct Expected {
  std::string name;
  std::vector<std::pair<std::string, ArgType>> args;  // in the order they are taken
  RunsOn runs_on;
};

TEST(CommandTable, HoldsTheFifteenCommandsWithTheirKeysTypesAndThreads) {
  constexpr ArgType S = ArgType::String, B = ArgType::Boolean, A = ArgType::Any, O = ArgType::OptionalAny;
  constexpr RunsOn Loop = RunsOn::EventLoop, Worker = RunsOn::Worker;
  const std::vector<Expected> expected = {
      {"api", {{"path", S}, {"body", A}, {"token", S}}, Worker},
      {"tray_state", {{"text", S}, {"loggedIn", B}, {"listening", B}}, Loop},
      {"save_session", {{"session", O}}, Loop},
      {"load_session", {}, Loop},
      {"device_id", {}, Loop},
      {"system_info", {}, Loop},
      {"open_site", {}, Loop},
      {"open_accessibility_settings", {}, Loop},
      {"login_qr_svg", {{"content", S}}, Loop},
      {"input_backend", {}, Loop},
      {"input_permission", {{"prompt", B}}, Loop},
      {"input_problem", {}, Loop},
      {"presentation_key", {{"command", S}}, Loop},
      {"set_autostart", {{"enabled", B}}, Loop},
      {"autostart_enabled", {}, Loop},
  };

  const std::span<const Command> table = command_table();
  // The loop below only looks up the expected names, so this size check is what catches any extra
  // command in the table.
  ASSERT_EQ(table.size(), expected.size());
  for (const Expected& want : expected) {
    SCOPED_TRACE(want.name);
    // Matching by name makes the table's own order irrelevant; only each command's argument order
    // is compared.
    const auto found = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == want.name; });
    ASSERT_NE(found, table.end()) << "missing";
    std::vector<std::pair<std::string, ArgType>> args;
    for (const ArgSpec& spec : found->args) args.emplace_back(std::string(spec.key), spec.type);
    EXPECT_EQ(args, want.args);
    EXPECT_EQ(found->runs_on, want.runs_on);
    // Exactly one of run and run_later must be set: either the command answers with its result, or
    // it answers later through a resolver.
    EXPECT_NE(static_cast<bool>(found->run), static_cast<bool>(found->run_later)) << "runs one way or the other";
  }
}

}  // namespace
}  // namespace quorvane
