// The yardsticks of the benchmarks: a bare WebKitGTK window of the receiver's size, with nothing
// else in the process. It shows an empty page, or with "--pulse" only the 14 px dot of the
// receiving state pulsing as the page first drew it (a disc scaled and faded at the full frame
// rate, in the web view's default settings).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr const char* kEmptyPage = "<!DOCTYPE html><html><body></body></html>";

constexpr const char* kPulsePage = R"HTML(<!DOCTYPE html>
<html><head><style>
.dot { position: relative; width: 14px; height: 14px; margin: 40px; border-radius: 50%; background: #22a559; }
.dot::after {
  content: ''; position: absolute; inset: 0; border-radius: 50%; background: #22a559; opacity: 0;
  animation: pulse 1.8s infinite;
}
@keyframes pulse {
  0% { transform: scale(1); opacity: 0.4; }
  70% { transform: scale(2.4286); opacity: 0; }
  100% { transform: scale(1); opacity: 0; }
}
</style></head><body><div class="dot"></div></body></html>)HTML";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool pulse = argc > 1 && std::strcmp(argv[1], "--pulse") == 0;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare-webview");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 600);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), pulse ? kPulsePage : kEmptyPage, nullptr);

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
