# The receiver: start-up order, the command table and every concern.
add_library(qv_receiver STATIC src/start.cpp src/core/commands.cpp)
target_link_libraries(qv_receiver PUBLIC
  qv_shell_linux qv_bridge qv_lifecycle qv_relay qv_keys qv_store qv_login_item qv_sysinfo qv_qr
  qv_tray qv_tray_linux qv_test_switches)

add_executable(quorvane src/main.cpp)
target_link_libraries(quorvane PRIVATE qv_receiver qv_page)

if(BUILD_TESTING)
  # The same program around a probe page, with the page's console on standard output and a way
  # to make a start-up step fail: the shell's own tests use it.
  qv_pack(qv_probe_page ${PROJECT_SOURCE_DIR}/tests/shell/probe)
  add_executable(quorvane-probe tests/tools/probe_main.cpp)
  target_link_libraries(quorvane-probe PRIVATE qv_receiver qv_probe_page)

  qv_test(test_key_command SOURCES tests/test_key_command.cpp LIBS qv_receiver)
  qv_test(test_commands SOURCES tests/test_commands.cpp LIBS qv_receiver)
endif()
