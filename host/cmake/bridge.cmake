# The command bridge's mechanics, the async run time and the single-instance guard.
add_library(qv_bridge STATIC
  src/core/bridge.cpp
  src/core/worker_pool.cpp
  src/core/single_instance.cpp)
target_link_libraries(qv_bridge PUBLIC qv_common)

if(BUILD_TESTING)
  qv_test(test_bridge SOURCES tests/test_bridge.cpp LIBS qv_bridge)
  qv_test(test_single_instance SOURCES tests/test_single_instance.cpp LIBS qv_bridge)
endif()
