#include "platform/linux/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <string>

#include "core/assets.h"
#include "platform/linux/display_loss.h"
#include "platform/linux/x_display.h"

namespace quorvane {

namespace {

// The page is served from this scheme only; "'self'" in its policy means this origin.
constexpr const char* kScheme = "quorvane";
constexpr std::string_view kPageOrigin = "quorvane://localhost/";
constexpr const char* kMessageHandler = "quorvane";
// The documents the bridge script goes into: the page's own origin, nothing else.
constexpr const char* const kBridgeAllowList[] = {"quorvane://localhost/*", nullptr};
constexpr std::string_view kFacilityPrefix = "plugin:";

// Put into the page before its own scripts: the global object from which the page takes
// invoke and listen. Answers arrive as JSON text and are parsed here, which keeps the members
// in the host's order. Rejections of the message channel arrive as Error objects; the page is
// promised the plain error text, so they are unwrapped here.
constexpr const char* kBridgeScript = R"JS((() => {
  const channel = window.webkit.messageHandlers.quorvane;
  const invoke = async (cmd, args = {}) => {
    let answer;
    try {
      answer = await channel.postMessage({ cmd, args });
    } catch (e) {
      throw (e instanceof Error) ? e.message : e;
    }
    return JSON.parse(answer);
  };
  const listeners = new Map();
  const listen = async (event, handler) => {
    const id = await invoke('plugin:event|listen', { event });
    listeners.set(id, { event, handler });
    return () => {
      listeners.delete(id);
      return invoke('plugin:event|unlisten', { event, eventId: id });
    };
  };
  const deliver = (event, payload) => {
    for (const [id, l] of listeners) {
      if (l.event === event) {
        try { l.handler({ event, id, payload }); } catch (e) { console.error(e); }
      }
    }
  };
  const emit = (event, payload) => invoke('plugin:event|emit', { event, payload });
  const emitTo = (target, event, payload) => invoke('plugin:event|emit_to', { target, event, payload });
  Object.defineProperty(window, '__QUORVANE__', {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen, emit, emitTo }),
    }),
  });
  Object.defineProperty(window, '__QUORVANE_DELIVER__', { value: deliver });
})();)JS";

std::string not_allowed(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace

// A page whose web process ends (a crash, an out-of-memory kill) is loaded again, at most three
// times within a minute: a page that keeps taking its process down is loaded again only once the
// oldest of the last three loads is a minute old, rather than restarted without end.
class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // How long after now the next load fits the budget.
  Clock::duration wait(Clock::time_point now) const {
    if (recent_.size() < kReloads) return Clock::duration::zero();
    return std::max(Clock::duration::zero(), recent_.front() + kWindow - now);
  }

  void spend(Clock::time_point now) {
    recent_.push_back(now);
    if (recent_.size() > kReloads) recent_.pop_front();
  }

 private:
  static constexpr std::size_t kReloads = 3;
  static constexpr std::chrono::minutes kWindow{1};
  std::deque<Clock::time_point> recent_;
};

struct GtkShell::Impl {
  const HostConfig& config;
  ShellHooks hooks;
  GtkShell* shell = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string page_uri;  // what the window loads: the page, or a probe build's first page
  ReloadBudget reloads;
  guint reload_source = 0;  // the pending load of the page after its web process ended
  std::thread::id loop_thread = std::this_thread::get_id();
  int exit_status = 0;
  bool exiting = false;
  std::atomic<long> next_listener{1};

  Impl(const HostConfig& c, ShellHooks h) : config(c), hooks(std::move(h)) {}

  bool sender_is_our_page() const {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && std::string_view(uri).starts_with(kPageOrigin);
  }

  // The view shows documents of the page's origin, and the address it was told to load.
  bool may_show(const char* uri) const {
    return uri != nullptr && (std::string_view(uri).starts_with(kPageOrigin) || uri == page_uri);
  }

  // The shell's own facilities: only what the configuration grants window "main".
  Result<Json> facility(std::string_view cmd, const Json& args) {
    if (!config.granted(cmd, config.window.label)) return fail(not_allowed(cmd));
    const Json event = args.is_object() ? args.value("event", Json()) : Json();
    if (cmd == "plugin:event|listen") return Json(next_listener++);
    if (cmd == "plugin:event|unlisten") return Json();
    if (cmd == "plugin:event|emit" && event.is_string()) {
      shell->emit(event.get<std::string>(), args.value("payload", Json()));
      return Json();
    }
    if (cmd == "plugin:event|emit_to" && event.is_string()) {
      if (args.value("target", Json()) == config.window.label) shell->emit(event.get<std::string>(), args.value("payload", Json()));
      return Json();
    }
    return fail("invalid args `event` for command `" + std::string(cmd) + "`: expected a string");
  }
};

namespace {

using Impl = GtkShell::Impl;

// One pending answer to the page. Answers may come from worker threads; the page is only
// ever touched on the loop.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void finish_reply(PendingReply* p, const Result<Json>& answer) {
  if (answer.ok()) {
    // As text: an object made here would reach the page with its members reordered.
    const std::string json = answer.value().dump(-1, ' ', false, Json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(p->context, json.c_str());
    webkit_script_message_reply_return_value(p->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(p->reply, answer.error().c_str());
  }
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  delete p;
}

Resolver make_resolver(Impl* impl, WebKitScriptMessageReply* reply, JSCValue* message) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  return [impl, pending](Result<Json> answer) {
    if (impl->shell->on_event_loop_thread()) return finish_reply(pending, answer);
    impl->shell->post([pending, answer = std::move(answer)] { finish_reply(pending, answer); });
  };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  Resolver resolve = make_resolver(impl, reply, message);
  if (!impl->sender_is_our_page()) {
    resolve(fail("Command not allowed from this page"));
    return TRUE;
  }
  char* text = jsc_value_to_json(message, 0);
  Json request = Json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    resolve(fail("invalid message"));
    return TRUE;
  }
  const std::string cmd = request["cmd"].get<std::string>();
  const Json args = request.value("args", Json::object());
  if (cmd.starts_with(kFacilityPrefix)) {
    resolve(impl->facility(cmd, args));
  } else if (impl->hooks.command(cmd, args, resolve) == Dispatch::NotHandled) {
    resolve(fail(command_not_found(cmd)));
  }
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  std::optional<AssetResponse> asset = serve_asset(impl->config, webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  if (asset->policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", asset->policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  return impl->hooks.window_event(WindowEvent::CloseRequested) ? TRUE : FALSE;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Impl*>(data)->hooks.window_event(WindowEvent::Resized);
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) static_cast<Impl*>(data)->hooks.window_event(WindowEvent::Resized);
  return FALSE;
}

// Ctrl+Q and Ctrl+W stand in for the application menu's Quit and Close Window.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
  const guint key = gdk_keyval_to_lower(event->keyval);
  if (key == GDK_KEY_q) {
    impl->shell->request_exit(0);
    return TRUE;
  }
  if (key == GDK_KEY_w) {
    impl->hooks.window_event(WindowEvent::CloseRequested);
    return TRUE;
  }
  return FALSE;
}

// X reports a window that others cover entirely (a slide show in front), but the web view
// only stops drawing when it is unmapped: it is taken off the screen while nothing of it can
// be seen, and put back as soon as any part can.
gboolean on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  gtk_widget_set_child_visible(GTK_WIDGET(impl->view), event->state != GDK_VISIBILITY_FULLY_OBSCURED);
  return FALSE;
}

void stop_drawing_when_covered(Impl* impl) {
  gtk_widget_add_events(impl->window, GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(impl->window, "visibility-notify-event", G_CALLBACK(on_visibility), impl);
}

GdkPixbuf* icon_pixbuf(const Icon& icon) {
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// --- The view stays on the page: no navigation elsewhere, no new window, no download, no
// drop, no context menu.

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  bool use = false;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    use = static_cast<Impl*>(data)->may_show(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the view cannot show it would save as a download.
    use = webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  }
  if (use) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

void keep_on_page(Impl* impl, WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), impl);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(on_download), nullptr);
  gtk_drag_dest_unset(GTK_WIDGET(view));
}

// In whole milliseconds, rounded up; a delay below zero is none.
guint whole_milliseconds(std::chrono::nanoseconds delay) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, std::chrono::nanoseconds::zero()));
  return static_cast<guint>(ms.count());
}

// --- A page whose web process ended starts again as at launch. The load runs from the loop a
// moment later, not inside WebKit's report of the end, and waits for the budget when it is spent.

constexpr std::chrono::milliseconds kReloadDelay{200};

gboolean run_reload(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->reload_source = 0;
  if (impl->exiting) return G_SOURCE_REMOVE;
  impl->reloads.spend(ReloadBudget::Clock::now());
  webkit_web_view_load_uri(impl->view, impl->page_uri.c_str());
  return G_SOURCE_REMOVE;
}

void schedule_reload(Impl* impl) {
  if (impl->reload_source != 0) return;
  const auto delay = std::max<std::chrono::nanoseconds>(kReloadDelay, impl->reloads.wait(ReloadBudget::Clock::now()));
  impl->reload_source = g_timeout_add(whole_milliseconds(delay), run_reload, impl);
}

// Showing the window is always the user's wish (a second start, the tray's entry): a page that
// waits for its load is loaded at once rather than a dead page put in front.
void reload_now_if_waiting(Impl* impl) {
  if (impl->reload_source == 0) return;
  g_source_remove(impl->reload_source);
  run_reload(impl);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || impl->exiting) return;
  impl->hooks.page_gone();
  schedule_reload(impl);
}

// --- SIGTERM, SIGINT and SIGHUP quit as the tray's quit item does.

gboolean on_terminate(gpointer data) {
  static_cast<Impl*>(data)->shell->request_exit(0);
  return G_SOURCE_CONTINUE;
}

WebKitWebView* make_view(Impl* impl, const ShellOptions& options) {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, impl, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeAllowList, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quorvane", G_CALLBACK(on_message), impl);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.console_to_stdout);
  // Composited with GL, every frame of the page's one animation (the pulse of the receiving
  // dot) is composed again in full, which in software GL costs several times what drawing
  // the page without compositing does. The page needs nothing that only compositing offers.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  return view;
}

void make_window(Impl* impl, const ShellOptions& options) {
  const WindowConfig& w = impl->config.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
  gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
  if (w.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = icon_pixbuf(impl->config.default_icon)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  impl->view = make_view(impl, options);
  keep_on_page(impl, impl->view);
  g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl->view));
  gtk_widget_show(GTK_WIDGET(impl->view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), impl);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), impl);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), impl);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), impl);
  impl->window = window;
  stop_drawing_when_covered(impl);
  impl->page_uri = options.first_page.empty() ? std::string(kPageOrigin) + w.page : options.first_page;
  webkit_web_view_load_uri(impl->view, impl->page_uri.c_str());
  if (w.visible) gtk_widget_show(window);
}

gboolean run_setup(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  Status setup = impl->hooks.setup();
  if (!setup.ok()) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    impl->shell->request_exit(101);
  }
  return G_SOURCE_REMOVE;
}

gboolean quit_loop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

Result<std::unique_ptr<GtkShell>> GtkShell::create(const HostConfig& config, ShellHooks hooks, ShellOptions options) {
  GError* error = nullptr;
  // GTK's own text names only a display given on the command line, which this program passes
  // none of: the text names the display that DISPLAY gives.
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    if (error) g_error_free(error);
    return fail("Cannot open display: " + x_display_described());
  }
  end_cleanly_when_display_is_lost(hooks.display_lost);
  auto impl = std::make_unique<Impl>(config, std::move(hooks));
  Impl* raw = impl.get();
  std::unique_ptr<GtkShell> shell(new GtkShell(std::move(impl)));
  raw->shell = shell.get();
  make_window(raw, options);
  return shell;
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  if (impl_->reload_source != 0) g_source_remove(impl_->reload_source);
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

int GtkShell::run() {
  // Asked to end from outside (a kill, Ctrl+C in a terminal, the terminal closing): quit as the
  // tray's quit item does. A signal that the process was started with ignored (nohup) stays so.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    g_unix_signal_add(signal, on_terminate, impl_.get());
  }
  g_idle_add(run_setup, impl_.get());
  gtk_main();
  return impl_->exit_status;
}

bool GtkShell::window_exists() { return impl_->window != nullptr; }

bool GtkShell::unminimize_window() {
  if (!impl_->window) return false;
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  return true;
}

bool GtkShell::show_window() {
  if (!impl_->window) return false;
  gtk_widget_show(impl_->window);
  reload_now_if_waiting(impl_.get());
  return true;
}

bool GtkShell::focus_window() {
  if (!impl_->window) return false;
  gtk_window_present(GTK_WINDOW(impl_->window));
  return true;
}

bool GtkShell::hide_window() {
  if (!impl_->window) return false;
  gtk_widget_hide(impl_->window);
  return true;
}

std::optional<bool> GtkShell::window_maximized() {
  if (!impl_->window) return std::nullopt;
  return gtk_window_is_maximized(GTK_WINDOW(impl_->window)) != FALSE;
}

bool GtkShell::unmaximize_window() {
  if (!impl_->window) return false;
  gtk_window_unmaximize(GTK_WINDOW(impl_->window));
  return true;
}

void GtkShell::set_activation_policy(ActivationPolicy policy) {
  if (!impl_->window) return;
  const gboolean skip = policy == ActivationPolicy::Accessory;
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(impl_->window), skip);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(impl_->window), skip);
}

bool GtkShell::emit(std::string_view event, const Json& payload) {
  if (!on_event_loop_thread()) {
    post([this, event = std::string(event), payload] { emit(event, payload); });
    return true;
  }
  if (!impl_->view) return false;
  const auto json = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  const std::string script = "window.__QUORVANE_DELIVER__ && window.__QUORVANE_DELIVER__(" +
                             json(Json(std::string(event))) + ", " + json(payload) + ");";
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, "quorvane://localhost/event", nullptr,
                                      nullptr, nullptr);
  return true;
}

void GtkShell::request_exit(int status) {
  if (impl_->exiting) return;
  impl_->exiting = true;
  impl_->exit_status = status;
  g_idle_add(quit_loop, nullptr);
}

bool GtkShell::on_event_loop_thread() const { return std::this_thread::get_id() == impl_->loop_thread; }

void GtkShell::post(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), drop_task);
}

void GtkShell::post_after(std::chrono::nanoseconds delay, std::function<void()> task) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, whole_milliseconds(delay), run_task,
                     new std::function<void()>(std::move(task)), drop_task);
}

}  // namespace quorvane
