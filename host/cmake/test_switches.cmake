# The test switches: the first stage of setup.
add_library(qv_test_switches STATIC src/core/test_switches.cpp)
target_link_libraries(qv_test_switches PUBLIC qv_common qv_keys qv_login_item)

if(BUILD_TESTING)
  qv_test(test_test_switches SOURCES tests/test_test_switches.cpp LIBS qv_test_switches)
endif()
