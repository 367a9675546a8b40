# System information and the outside openers: the rules in the core, the system itself
# (utilities, files, environment, starting programs) through GLib on Linux.
pkg_check_modules(QV_SYSINFO_GLIB REQUIRED IMPORTED_TARGET glib-2.0)

add_library(qv_sysinfo STATIC
  src/core/sysinfo.cpp
  src/platform/linux/system_linux.cpp)
target_link_libraries(qv_sysinfo PUBLIC qv_common PRIVATE PkgConfig::QV_SYSINFO_GLIB)

if(BUILD_TESTING)
  qv_test(test_sysinfo SOURCES tests/test_sysinfo.cpp LIBS qv_sysinfo)
endif()
