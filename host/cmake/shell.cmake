# The Linux web-view shell: GTK window, WebKitGTK view, asset scheme and script bridge.
pkg_check_modules(QV_SHELL_X11 REQUIRED IMPORTED_TARGET x11)
add_library(qv_shell_linux STATIC src/platform/linux/gtk_shell.cpp src/platform/linux/display_loss.cpp)
target_link_libraries(qv_shell_linux PUBLIC qv_common PkgConfig::GTK PkgConfig::WEBKIT PRIVATE PkgConfig::QV_SHELL_X11)
