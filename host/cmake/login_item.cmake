# The login item: the XDG autostart entry the receiver uses on Linux, the launch agent of
# macOS (plain file code, built and tested here too) and the start-at-login operations.
add_library(qv_login_item STATIC
  src/core/login_item.cpp
  src/platform/login_item_file.cpp
  src/platform/macos_launch_agent.cpp
  src/platform/linux/xdg_autostart.cpp
  src/platform/linux/executable_path.cpp)
target_link_libraries(qv_login_item PUBLIC qv_common)

if(BUILD_TESTING)
  # The test launches the written desktop entry through GLib's own reader.
  pkg_check_modules(QV_LOGIN_GIO REQUIRED IMPORTED_TARGET gio-unix-2.0)
  qv_test(test_login_item SOURCES tests/test_login_item.cpp LIBS qv_login_item PkgConfig::QV_LOGIN_GIO)
endif()
