/*
 * Builds the table of commands the page can invoke. Each entry pairs argument descriptions and a
 * thread choice with a lambda that reads the checked arguments by position and calls the
 * application's parts through App. Commands that finish at once return through run. Those that
 * wait on a later completion, such as the session store or the key's settle timer, use run_later
 * and call the resolver themselves. The table is built on first use and kept for the program's
 * life.
 */
#include "core/commands.h"

#include <chrono>
#include <vector>

#include "core/app.h"
#include "core/config.h"
#include "core/keys.h"
#include "core/login_item.h"
#include "core/qr.h"
#include "core/relay.h"
#include "core/store.h"
#include "core/sysinfo.h"
#include "core/tray.h"
#include "platform/shell.h"
#include "platform/http_client.h"

namespace quorvane {

namespace {

using Args = std::vector<Json>;

// Adapters from a command's own result to the bridge's JSON answer.
Result<Json> null_or(const Status& s) { return s.ok() ? Result<Json>(Json()) : Result<Json>(Error{s.error()}); }

// Wraps a command's value as the JSON answer, or passes its error text through; T must convert to
// Json.
template <class T>
Result<Json> json_or(const Result<T>& r) {
  return r.ok() ? Result<Json>(Json(r.value())) : Result<Json>(Error{r.error()});
}

// get_ref throws on a non-string, so it is used only at positions described S, which take_args has
// already checked.
const std::string& str(const Json& v) { return v.get_ref<const std::string&>(); }

std::vector<Command> make_table() {
  constexpr ArgType S = ArgType::String, B = ArgType::Boolean, A = ArgType::Any, O = ArgType::OptionalAny;
  constexpr RunsOn Loop = RunsOn::EventLoop, Worker = RunsOn::Worker;
  return {
      {"api", {{"path", S}, {"body", A}, {"token", S}}, Worker,
       [](App& app, const Args& a) { return api(*app.api, app.config->service_base, str(a[0]), a[1], str(a[2])); }},
      {"tray_state", {{"text", S}, {"loggedIn", B}, {"listening", B}}, Loop,
       [](App& app, const Args& a) -> Result<Json> {
         // tray_state has no failure to report, so the answer is always null.
         tray_state(app, str(a[0]), a[1].get<bool>(), a[2].get<bool>());
         return Json();
       }},
      {"save_session", {{"session", O}}, Loop, nullptr,
       [](App& app, const Args& a, Resolver resolve) {
         // a[0] is null when the session key was absent. The store's status becomes either a null
         // answer or its error text.
         app.sessions->save(a[0], [resolve](Status saved) { resolve(null_or(saved)); });
       }},
      {"load_session", {}, Loop, nullptr,
       [](App& app, const Args&, Resolver resolve) {
         // The answer is whatever JSON the store passes back, never an error.
         app.sessions->load([resolve](Json session) { resolve(std::move(session)); });
       }},
      {"device_id", {}, Loop, [](App&, const Args&) { return json_or(device_id()); }},
      {"system_info", {}, Loop, [](App& app, const Args&) -> Result<Json> { return system_info(app); }},
      {"open_site", {}, Loop,
       [](App& app, const Args&) -> Result<Json> {
         open_site(app);
         return Json();
       }},
      {"open_accessibility_settings", {}, Loop,
       [](App& app, const Args&) -> Result<Json> {
         open_accessibility_settings(app);
         return Json();
       }},
      {"login_qr_svg", {{"content", S}}, Loop,
       [](App& app, const Args& a) { return json_or(login_qr_svg(app.config->service_base, str(a[0]))); }},
      {"input_backend", {}, Loop, [](App&, const Args&) -> Result<Json> { return Json(input_backend()); }},
      {"input_permission", {{"prompt", B}}, Loop,
       [](App& app, const Args& a) -> Result<Json> { return Json(input_permission(*app.injectors, a[0].get<bool>())); }},
      {"input_problem", {}, Loop,
       [](App& app, const Args&) -> Result<Json> {
         std::optional<std::string> problem = input_problem(*app.injectors);
         // No problem answers null rather than an empty string.
         return problem ? Json(*problem) : Json();
       }},
      // The answer waits out the settle time of the key's events on a timer, so the loop
      // goes on meanwhile.
      {"presentation_key", {{"command", S}}, Loop, nullptr,
       [](App& app, const Args& a, Resolver answer) {
         PressedKey pressed = press_presentation_key(*app.injectors, str(a[0]));
         // A settle time of zero or less answers at once, and the return skips posting a timer.
         if (pressed.settle <= std::chrono::nanoseconds::zero()) return answer(null_or(pressed.outcome));
         // The resolver is moved into the timer callback and the outcome copied, so both outlive
         // this lambda.
         app.shell->post_after(pressed.settle, [answer = std::move(answer), outcome = pressed.outcome] {
           answer(null_or(outcome));
         });
       }},
      {"set_autostart", {{"enabled", B}}, Loop,
       [](App& app, const Args& a) { return json_or(set_autostart(app, a[0].get<bool>())); }},
      {"autostart_enabled", {}, Loop, [](App& app, const Args&) -> Result<Json> { return Json(autostart_enabled(app)); }},
  };
}

}  // namespace

std::span<const Command> command_table() {
  // The function-local static is built on the first call only; the returned span points into it.
  static const std::vector<Command> table = make_table();
  return table;
}

}  // namespace quorvane
