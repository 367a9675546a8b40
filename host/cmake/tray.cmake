# The tray: its menu and handlers (portable) and the AppIndicator icon of Linux.
add_library(qv_tray STATIC src/core/tray.cpp)
target_link_libraries(qv_tray PUBLIC qv_common qv_lifecycle qv_login_item)

# The folder of the icon's file, held for the life of the process; those left behind are removed.
add_library(qv_live_folder STATIC src/core/live_folder.cpp)
target_link_libraries(qv_live_folder PUBLIC qv_common)

pkg_check_modules(QV_APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
add_library(qv_tray_linux STATIC src/platform/linux/appindicator_tray.cpp)
target_link_libraries(qv_tray_linux PUBLIC qv_common PRIVATE qv_live_folder PkgConfig::GTK PkgConfig::QV_APPINDICATOR)

if(BUILD_TESTING)
  qv_test(test_tray SOURCES tests/test_tray.cpp LIBS qv_tray qv_page)
  qv_test(test_live_folder SOURCES tests/test_live_folder.cpp LIBS qv_live_folder)

  # The real icon on a private session bus, read and driven over D-Bus (tests/e2e/tray_dbus.py).
  add_executable(tray_driver tests/tools/tray_driver.cpp)
  target_link_libraries(tray_driver PRIVATE qv_tray qv_tray_linux qv_page PkgConfig::GTK)

  set(QV_GI_PYTHON /usr/bin/python3 CACHE FILEPATH "A python3 with the GObject bindings (python3-gi)")
  add_test(NAME tray_appindicator
    COMMAND ${QV_GI_PYTHON} ${PROJECT_SOURCE_DIR}/tests/e2e/tray_appindicator_test.py
            $<TARGET_FILE:tray_driver> ${CMAKE_BINARY_DIR}/artifacts)
  set_tests_properties(tray_appindicator PROPERTIES LABELS x11 TIMEOUT 900)
endif()
