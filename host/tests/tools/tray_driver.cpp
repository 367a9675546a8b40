// The receiver's tray on its own: the real AppIndicator icon built by the host's tray code,
// with the real login item and a shell that prints what the host asks of it.
//
//   tray_driver [item id]
// stdin, one command a line:  state <loggedIn 0|1> <listening 0|1> <text...>
// stdout, one line each:      ready | shell <window call> | event <name> <payload JSON>
//                             | click left-up | click other
// Ends with the status of the exit the tray requests.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

#include "core/app.h"
#include "core/config.h"
#include "core/tray.h"
#include "platform/linux/appindicator_tray.h"
#include "platform/login_item.h"
#include "platform/shell.h"

namespace quorvane {
namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class PrintingShell : public Shell {
 public:
  int exit_status = -1;

  bool window_exists() override { return true; }
  bool unminimize_window() override { return call("unminimize"); }
  bool show_window() override { return call("show"); }
  bool focus_window() override { return call("focus"); }
  bool hide_window() override { return call("hide"); }
  std::optional<bool> window_maximized() override { return false; }
  bool unmaximize_window() override { return call("unmaximize"); }
  void set_activation_policy(ActivationPolicy p) override {
    call(p == ActivationPolicy::Regular ? "regular" : "accessory");
  }
  bool emit(std::string_view event, const Json& payload) override {
    say("event " + std::string(event) + " " + payload.dump());
    return true;
  }
  void request_exit(int status) override {
    exit_status = status;
    post([] { gtk_main_quit(); });
  }
  bool on_event_loop_thread() const override { return true; }
  void post(std::function<void()> task) override { post_after(std::chrono::nanoseconds::zero(), std::move(task)); }
  // The delay in whole milliseconds, rounded up.
  void post_after(std::chrono::nanoseconds delay, std::function<void()> task) override {
    g_timeout_add(
        static_cast<guint>(std::chrono::ceil<std::chrono::milliseconds>(delay).count()),
        [](gpointer data) -> gboolean {
          auto* t = static_cast<std::function<void()>*>(data);
          (*t)();
          delete t;
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)));
  }

 private:
  static bool call(const char* name) {
    say(std::string("shell ") + name);
    return true;
  }
};

// Passes everything to the real tray and prints the icon's own events on their way to the host.
class PrintingTray : public TrayFacility {
 public:
  explicit PrintingTray(TrayFacility& inner) : inner_(inner) {}
  Status build(const Icon& icon, const std::string& tooltip, const std::vector<TrayMenuEntry>& menu,
               MenuHandler on_menu, ClickHandler on_click) override {
    return inner_.build(icon, tooltip, menu, std::move(on_menu), [on_click = std::move(on_click)](TrayClick c) {
      say(c == TrayClick::LeftUp ? "click left-up" : "click other");
      on_click(c);
    });
  }
  bool set_label(const std::string& id, const std::string& label) override { return inner_.set_label(id, label); }
  bool set_enabled(const std::string& id, bool enabled) override { return inner_.set_enabled(id, enabled); }
  bool set_checked(const std::string& id, bool checked) override { return inner_.set_checked(id, checked); }
  bool set_tooltip(const std::string& tooltip) override { return inner_.set_tooltip(tooltip); }

 private:
  TrayFacility& inner_;
};

void run_command(App& app, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  int logged_in = 0, listening = 0;
  in >> verb >> logged_in >> listening;
  if (verb != "state") return;
  std::string text;
  std::getline(in >> std::ws, text);
  tray_state(app, text, logged_in != 0, listening != 0);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer data) {
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    return G_SOURCE_REMOVE;  // input closed: keep running until the tray quits
  }
  std::string text(line, length);
  g_free(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  run_command(*static_cast<App*>(data), text);
  return G_SOURCE_CONTINUE;
}

int run(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const HostConfig config = build_config(AssetTable::embedded());
  Result<std::string> program = canonical_executable_path();
  if (!program) {
    std::fprintf(stderr, "%s\n", program.error().c_str());
    return 101;
  }
  auto login_item = make_xdg_autostart({std::string(app_info::kProductName), program.value(),
                                        std::string(app_info::kAutostartArg)});
  AppIndicatorTray indicator(argc > 1 ? argv[1] : "quorvane-tray-driver");
  PrintingTray tray(indicator);
  PrintingShell shell;

  App app;
  app.config = &config;
  app.shell = &shell;
  app.tray = &tray;
  app.login_item = login_item.get();
  if (Status built = build_tray(app); !built) {
    std::fprintf(stderr, "Failed to setup app: %s\n", built.error().c_str());
    return 101;
  }

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, &app);
  say("ready");
  gtk_main();
  g_io_channel_unref(input);
  return shell.exit_status;
}

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) { return quorvane::run(argc, argv); }
