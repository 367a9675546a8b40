# The local store: session.json, installation-id and the token in the Secret Service.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)

add_library(qv_store STATIC
  src/core/store.cpp
  src/platform/linux/libsecret_store.cpp)
target_link_libraries(qv_store PUBLIC qv_common PRIVATE PkgConfig::LIBSECRET PkgConfig::UUID)

if(BUILD_TESTING)
  qv_test(test_store SOURCES tests/test_store.cpp LIBS qv_store)

  # The libsecret store against a real GNOME Keyring on a private session bus (with a display
  # for its prompts where a case needs one), and against a bus without a Secret Service. Each
  # case runs in a process of its own (libsecret keeps its service connection for the life of
  # the process).
  add_executable(test_keyring tests/test_keyring.cpp)
  target_include_directories(test_keyring PRIVATE tests)
  target_link_libraries(test_keyring PRIVATE qv_store PkgConfig::LIBSECRET GTest::gtest GTest::gtest_main)
  set(QV_WITH_KEYRING ${CMAKE_CURRENT_SOURCE_DIR}/tests/run-with-keyring.sh)
  foreach(case IN ITEMS
      "keyring_unlocked;--unlocked;UnlockedKeyring.*"
      "keyring_locked;--unlocked;LockedKeyring.*"
      "keyring_restarted;--unlocked;RestartedKeyring.*"
      "keyring_prompting;--prompting;PromptingKeyring.*"
      "keyring_no_service;--no-secret-service;NoSecretService.*"
      "keyring_silent_service;--no-secret-service;SilentSecretService.*")
    list(GET case 0 name)
    list(GET case 1 mode)
    list(GET case 2 filter)
    add_test(NAME ${name} COMMAND ${QV_WITH_KEYRING} ${mode} $<TARGET_FILE:test_keyring> --gtest_filter=${filter})
    set_tests_properties(${name} PROPERTIES LABELS keyring TIMEOUT 120)
  endforeach()
endif()
