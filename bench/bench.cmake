# What bench/run.sh needs beside the receiver and key_recorder: the bare WebKitGTK window it
# compares the receiver with. Paths are relative to the top of the project.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QV_BENCH_WEBVIEW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
add_executable(bare_webview ${PROJECT_SOURCE_DIR}/bench/bare_webview.cpp)
target_link_libraries(bare_webview PRIVATE PkgConfig::QV_BENCH_WEBVIEW)
set_target_properties(bare_webview PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
