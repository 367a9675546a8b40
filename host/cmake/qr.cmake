# The sign-in QR code (qrcodegen, drawn as SVG by our own code).
pkg_check_modules(QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegencpp)

add_library(qv_qr STATIC src/core/qr.cpp)
target_link_libraries(qv_qr PUBLIC qv_common PRIVATE PkgConfig::QRCODEGEN)

if(BUILD_TESTING)
  # Reads the drawn codes back with rsvg-convert and zbarimg.
  qv_test(test_qr SOURCES tests/test_qr.cpp LIBS qv_qr)
endif()
