# The page in headless Chromium (Debian's /usr/bin/chromium) with a stub host.
# Included from tests/CMakeLists.txt. Needs node (18.19 or newer: --test-concurrency) and npm.
find_program(QUORVANE_NODE node REQUIRED)
find_program(QUORVANE_NPM npm REQUIRED)

set(_page_dir "${CMAKE_CURRENT_LIST_DIR}")

# Installs the pinned playwright-core from package-lock.json when missing; never a browser.
add_test(NAME page_deps COMMAND "${_page_dir}/npm-ci.sh")
set_tests_properties(page_deps PROPERTIES
  FIXTURES_SETUP page_deps
  LABELS page
  ENVIRONMENT "QV_NPM=${QUORVANE_NPM}")

# Two files at a time, each with a browser of its own; ctest counts them as two processors. Each
# test has a time limit of its own (harness.mjs), which only ends a test that hangs.
add_test(NAME page
  COMMAND "${QUORVANE_NODE}" --test --test-concurrency=2
  WORKING_DIRECTORY "${_page_dir}")
set_tests_properties(page PROPERTIES
  FIXTURES_REQUIRED page_deps
  LABELS page
  PROCESSORS 2
  COST 150
  TIMEOUT 1200
  ENVIRONMENT "QV_ARTIFACTS=${CMAKE_BINARY_DIR}/page-artifacts")
