# Key injection: the key table and the two key commands (portable), the XTest injector.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xtst)

add_library(qv_keys STATIC
  src/core/keys.cpp
  src/core/key_injector.cpp
  src/platform/linux/xtest_injector.cpp)
target_link_libraries(qv_keys PUBLIC qv_common PRIVATE PkgConfig::X11)

if(BUILD_TESTING)
  qv_test(test_keys SOURCES tests/test_keys.cpp LIBS qv_keys)

  # The real thing: an Xvfb of its own and a window of ours that records the keys it gets.
  add_executable(key_recorder tests/tools/key_recorder.c)
  target_link_libraries(key_recorder PRIVATE PkgConfig::X11)

  add_executable(test_keys_x11 tests/test_keys_x11.cpp)
  target_include_directories(test_keys_x11 PRIVATE tests)
  target_link_libraries(test_keys_x11 PRIVATE qv_keys GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_keys_x11 PRIVATE QV_KEY_RECORDER="$<TARGET_FILE:key_recorder>")
  add_dependencies(test_keys_x11 key_recorder)
  gtest_discover_tests(test_keys_x11 DISCOVERY_TIMEOUT 120 PROPERTIES LABELS x11)
endif()
