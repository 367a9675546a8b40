# The whole receiver on a private desktop, against the fake service (tools/fake-service) on the
# loopback port of the test build's service base. Included from tests/CMakeLists.txt. Needs a build
# configured as scripts/test.sh does: QUORVANE_SERVICE_BASE https://127.0.0.1:<port> and
# QUORVANE_EXTRA_ROOT_CA the ca.pem in the folder made by tools/fake-service/make-ca.sh.
if(QUORVANE_SERVICE_BASE MATCHES "^https://127\\.0\\.0\\.1:([0-9]+)$" AND QUORVANE_EXTRA_ROOT_CA)
  set(_qv_service_port ${CMAKE_MATCH_1})
  get_filename_component(_qv_test_ca "${QUORVANE_EXTRA_ROOT_CA}" DIRECTORY)
  set(_qv_road_env
    "QV_RECEIVER=$<TARGET_FILE:quorvane>"
    "QV_KEY_RECORDER=$<TARGET_FILE:key_recorder>"
    "QV_TEST_CA=${_qv_test_ca}"
    "QV_SERVICE_PORT=${_qv_service_port}"
    "QV_REPO=${PROJECT_SOURCE_DIR}")
  foreach(_qv_e2e road switches tray faults locked_keyring odd_files)
    qv_e2e(e2e_${_qv_e2e} test_${_qv_e2e}.py ENV "${_qv_road_env}")
  endforeach()
  set_tests_properties(e2e_faults e2e_road PROPERTIES COST 200)  # the longest of all
  # tools/fake-service/try.sh on this build, beside a receiver of the session's user.
  qv_e2e(e2e_try test_try.py ENV "${_qv_road_env};QV_TRY_BUILD=${CMAKE_BINARY_DIR}")
else()
  message(STATUS "End-to-end tests of the whole receiver left out: the service base is not a port of 127.0.0.1 "
                 "with a test CA (see scripts/test.sh)")
endif()
