# Setup stages, window helpers and the hooks of the window and the application.
add_library(qv_lifecycle STATIC src/core/lifecycle.cpp)
target_link_libraries(qv_lifecycle PUBLIC qv_common)

if(BUILD_TESTING)
  qv_test(test_lifecycle SOURCES tests/test_lifecycle.cpp LIBS qv_lifecycle)
endif()
