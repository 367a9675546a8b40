# The Linux web-view shell: GTK window, WebKitGTK view, asset scheme and script bridge.
add_library(qv_shell_linux STATIC src/platform/linux/gtk_shell.cpp)
target_link_libraries(qv_shell_linux PUBLIC qv_common PkgConfig::GTK PkgConfig::WEBKIT)
