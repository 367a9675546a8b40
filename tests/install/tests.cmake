# The receiver installed and packaged (packaging/install.cmake): a staged `cmake --install`, the
# Debian package, and the installed program started once. Included from tests/CMakeLists.txt.
add_test(NAME install COMMAND ${QV_SESSION} ${QV_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/install/test_install.py)
set_tests_properties(install PROPERTIES LABELS install PROCESSORS 2 TIMEOUT 900 ENVIRONMENT
  "QV_BUILD=${CMAKE_BINARY_DIR};QV_PREFIX=${CMAKE_INSTALL_PREFIX};QV_VERSION=${PROJECT_VERSION};QV_IDENTIFIER=${QV_IDENTIFIER};QV_PRODUCT_NAME=${QV_PRODUCT_NAME};PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/e2e")
