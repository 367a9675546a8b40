/*
 * Shows the tray through a libayatana AppIndicator, whose icon is a PNG written into a private
 * folder that becomes the indicator's icon theme path. build must run once before the set_ calls:
 * it writes the icon, makes the GTK menu, records each non-separator entry's widget and activate
 * handler by id, and creates a QvIndicator subclass. The subclass hooks the XEmbed fallback, so
 * the GtkStatusIcon used when no StatusNotifier host runs gets the tooltip and reports button
 * releases through on_click. The indicator and the fallback reach Impl through a back pointer,
 * which the destructor clears before releasing the indicator.
 */
#include "platform/linux/appindicator_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "core/live_folder.h"

namespace quorvane {

struct AppIndicatorTray::Impl {
  // The widget and its handler id are kept together so set_checked can block exactly that handler.
  struct Entry {
    GtkWidget* widget = nullptr;
    gulong activate_handler = 0;
  };

  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkStatusIcon* status_icon = nullptr;  // the XEmbed fallback, while no StatusNotifier host runs
  GDBusConnection* session_bus = nullptr;
  std::string tooltip;
  std::optional<LiveFolder> icon_folder;  // private folder holding the icon file the panel reads
  // Keyed by entry id. Separators are not stored, so set_ calls on them answer false; a repeated
  // id replaces the earlier record while the earlier widget stays in the menu.
  std::map<std::string, Entry> entries;
  MenuHandler on_menu;
  ClickHandler on_click;

  ~Impl();
  Status write_icon(const Icon& icon);
  void add_entry(const TrayMenuEntry& entry);
  Entry* find(const std::string& entry_id);
};

namespace {

// Used three ways: as the prefix of the icon folder's name, as the PNG file's base name, and as
// the indicator's icon-name, which the panel resolves inside icon-theme-path.
const char* const kIconName = "quorvane-tray";

// --- An AppIndicator whose XEmbed fallback also shows the tooltip and reports clicks.

struct QvIndicator {
  // parent must stay the first member, because tray_of casts an AppIndicator pointer straight to
  // QvIndicator.
  AppIndicator parent;
  // Set by build after construction and cleared by ~Impl; null means there is no tray to report
  // to.
  AppIndicatorTray::Impl* tray;
};
struct QvIndicatorClass {
  AppIndicatorClass parent_class;
};

// Defines qv_indicator_get_type and qv_indicator_parent_class and expects the class_init and init
// functions below.
G_DEFINE_TYPE(QvIndicator, qv_indicator, APP_INDICATOR_TYPE)

AppIndicatorTray::Impl* tray_of(AppIndicator* indicator) { return reinterpret_cast<QvIndicator*>(indicator)->tray; }

// The primary button maps to LeftUp and every other button to Other; returning FALSE lets other
// handlers of the release still run.
gboolean on_icon_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* tray = static_cast<AppIndicatorTray::Impl*>(data);
  if (tray->on_click) tray->on_click(event->button == GDK_BUTTON_PRIMARY ? TrayClick::LeftUp : TrayClick::Other);
  return FALSE;
}

// The parent makes the status icon, and this only decorates it. When tray is null (before build
// stores it, or after ~Impl clears it), the icon is returned without tooltip or click handler.
GtkStatusIcon* on_fallback(AppIndicator* indicator) {
  GtkStatusIcon* icon = APP_INDICATOR_CLASS(qv_indicator_parent_class)->fallback(indicator);
  AppIndicatorTray::Impl* tray = tray_of(indicator);
  if (icon && tray) {
    tray->status_icon = icon;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_tooltip_text(icon, tray->tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(icon, "button-release-event", G_CALLBACK(on_icon_release), tray);
  }
  return icon;
}

void on_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (AppIndicatorTray::Impl* tray = tray_of(indicator)) {
    // Removes the release handler connected with this tray pointer before the parent disposes of
    // the icon; status_icon is cleared so set_tooltip no longer touches it.
    g_signal_handlers_disconnect_by_data(icon, tray);
    tray->status_icon = nullptr;
  }
  APP_INDICATOR_CLASS(qv_indicator_parent_class)->unfallback(indicator, icon);
}

// Replaces only the two fallback hooks; every other virtual method stays the parent's.
void qv_indicator_class_init(QvIndicatorClass* klass) {
  AppIndicatorClass* base = APP_INDICATOR_CLASS(klass);
  base->fallback = on_fallback;
  base->unfallback = on_unfallback;
}

void qv_indicator_init(QvIndicator* self) { self->tray = nullptr; }

// --- Menu entries

struct Activation {
  // Owned by the signal connection: free_activation deletes it when the handler is disconnected or
  // the widget is destroyed.
  AppIndicatorTray::Impl* tray;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  if (a->tray->on_menu) a->tray->on_menu(a->id);
}

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

GtkWidget* make_widget(const TrayMenuEntry& entry) {
  switch (entry.kind) {
    case TrayMenuEntry::Kind::Separator:
      return gtk_separator_menu_item_new();
    case TrayMenuEntry::Kind::Check: {
      GtkWidget* item = gtk_check_menu_item_new_with_label(entry.label.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
      return item;
    }
    case TrayMenuEntry::Kind::Item:
      break;
  }
  return gtk_menu_item_new_with_label(entry.label.c_str());
}

// The folders the icon folder may lie in: $XDG_RUNTIME_DIR, then the temporary folder when none
// can be made there (the runtime folder is missing, read-only, or another user's after su).
std::vector<std::string> icon_folder_bases() {
  // The temporary folder always comes last, so the list is never empty; a relative XDG_RUNTIME_DIR
  // is ignored.
  std::vector<std::string> bases;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && g_path_is_absolute(runtime)) bases.emplace_back(runtime);
  bases.emplace_back(g_get_tmp_dir());
  return bases;
}

}  // namespace

// The back pointer is cleared first, so a fallback hook run while the indicator is released sees
// null and leaves Impl alone.
AppIndicatorTray::Impl::~Impl() {
  if (indicator) {
    reinterpret_cast<QvIndicator*>(indicator)->tray = nullptr;
    g_object_unref(indicator);
  }
  if (menu) g_object_unref(menu);
  if (session_bus) g_object_unref(session_bus);
}

// The panel finds the icon by name in a folder of ours: the pixels become a PNG file there.
Status AppIndicatorTray::Impl::write_icon(const Icon& icon) {
  // The buffer must hold exactly four bytes per pixel with no row padding: a 16×16 icon needs 16 ×
  // 16 × 4 = 1024 bytes.
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) {
    return fail("tray icon: malformed pixels");
  }
  // Kept in icon_folder so that remove_icon_folder can delete it later.
  Result<LiveFolder> folder = LiveFolder::make(icon_folder_bases(), std::string(kIconName) + "-");
  if (!folder) return fail("tray icon: " + folder.error());
  icon_folder = std::move(folder).value();

  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  // A rowstride of width * 4 matches the unpadded buffer checked above; the pixbuf holds its own
  // reference to bytes, so ours is dropped right after.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  const std::string file = icon_folder->path() + "/" + kIconName + ".png";
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    Status failed = fail(std::string("tray icon: ") + error->message);
    g_error_free(error);
    return failed;
  }
  return Ok{};
}

void AppIndicatorTray::Impl::add_entry(const TrayMenuEntry& entry) {
  GtkWidget* widget = make_widget(entry);
  gtk_widget_set_sensitive(widget, entry.enabled);
  gtk_widget_show(widget);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  if (entry.kind == TrayMenuEntry::Kind::Separator) return;
  // Only non-separators get an activate handler, and its id is kept so set_checked can block it.
  const gulong handler = g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate),
                                               new Activation{this, entry.id}, free_activation, GConnectFlags(0));
  entries[entry.id] = Entry{widget, handler};
}

AppIndicatorTray::Impl::Entry* AppIndicatorTray::Impl::find(const std::string& entry_id) {
  auto it = entries.find(entry_id);
  return it == entries.end() ? nullptr : &it->second;
}

AppIndicatorTray::AppIndicatorTray(std::string id) : impl_(std::make_unique<Impl>()) { impl_->id = std::move(id); }

AppIndicatorTray::~AppIndicatorTray() = default;

void AppIndicatorTray::remove_icon_folder() {
  if (impl_->icon_folder) impl_->icon_folder->remove();
}

Status AppIndicatorTray::build(const Icon& icon, const std::string& tooltip, const std::vector<TrayMenuEntry>& menu,
                               MenuHandler on_menu, ClickHandler on_click) {
  Impl& t = *impl_;
  // A second build is refused before anything changes.
  if (t.indicator) return fail("tray already built");
  // The icon comes first: when it fails, no menu or indicator is made.
  if (Status written = t.write_icon(icon); !written) return written;

  t.tooltip = tooltip;
  t.on_menu = std::move(on_menu);
  t.on_click = std::move(on_click);
  t.menu = gtk_menu_new();
  // gtk_menu_new returns a floating reference; sinking it gives Impl a full one for ~Impl to drop.
  g_object_ref_sink(t.menu);
  for (const TrayMenuEntry& entry : menu) t.add_entry(entry);

  // The indicator gets the session bus asynchronously and may meet an already running watcher
  // before it has the connection, then never registers; with the connection made first it has it
  // at once. Without a session bus it shows the XEmbed fallback.
  t.session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // icon-theme-path points the panel at the private folder, where icon-name finds the PNG; title
  // carries the tooltip text.
  t.indicator = APP_INDICATOR(g_object_new(qv_indicator_get_type(), "id", t.id.c_str(), "category",
                                           "ApplicationStatus", "icon-theme-path", t.icon_folder->path().c_str(),
                                           "icon-name", kIconName, "title", tooltip.c_str(), nullptr));
  // Set only after construction, so until here the fallback hooks see a null tray.
  reinterpret_cast<QvIndicator*>(t.indicator)->tray = impl_.get();
  app_indicator_set_menu(t.indicator, GTK_MENU(t.menu));
  app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return Ok{};
}

bool AppIndicatorTray::set_label(const std::string& id, const std::string& label) {
  Impl::Entry* e = impl_->find(id);
  if (!e) return false;
  gtk_menu_item_set_label(GTK_MENU_ITEM(e->widget), label.c_str());
  return true;
}

bool AppIndicatorTray::set_enabled(const std::string& id, bool enabled) {
  Impl::Entry* e = impl_->find(id);
  if (!e) return false;
  gtk_widget_set_sensitive(e->widget, enabled);
  return true;
}

// Setting the mark activates the item in GTK; that is no choice of the user's.
bool AppIndicatorTray::set_checked(const std::string& id, bool checked) {
  Impl::Entry* e = impl_->find(id);
  // False for unknown ids and for entries that are not check items.
  if (!e || !GTK_IS_CHECK_MENU_ITEM(e->widget)) return false;
  // Blocking this entry's handler keeps on_menu from seeing the change, so restoring the mark
  // after a failed autostart switch does not switch autostart again.
  g_signal_handler_block(e->widget, e->activate_handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(e->widget), checked);
  g_signal_handler_unblock(e->widget, e->activate_handler);
  return true;
}

bool AppIndicatorTray::set_tooltip(const std::string& tooltip) {
  Impl& t = *impl_;
  // Before build there is nothing to update, and the text is not kept.
  if (!t.indicator) return false;
  // Stored so that a fallback icon made later starts with the current tooltip.
  t.tooltip = tooltip;
  app_indicator_set_title(t.indicator, tooltip.c_str());
  if (t.status_icon) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_tooltip_text(t.status_icon, tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  return true;
}

}  // namespace quorvane
