# Installing the receiver as a desktop application, and its Debian package (cpack -G DEB).
# Installed: the program, one desktop entry named after the application identifier, and the
# icons in the hicolor theme. Nothing else of the build is installed.
include(GNUInstallDirs)

# Installing and packaging take the program as built: they do not build the tests first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Every install, and cpack's too, writes its list of files to install_manifest.txt in the build
# folder, in place when it exists. Made here by whoever configures, it stays theirs after a
# `sudo cmake --install`; made by that install, it would be root's, and cpack run as the user who
# built would then fail to write it.
if(NOT EXISTS ${CMAKE_BINARY_DIR}/install_manifest.txt)
  file(TOUCH ${CMAKE_BINARY_DIR}/install_manifest.txt)
endif()

# The product name and the identifier come from the compiled-in configuration.
function(qv_app_info key out)
  file(STRINGS ${PROJECT_SOURCE_DIR}/host/src/core/config.h line REGEX "${key} = \"[^\"]+\"")
  string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
  if(NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "app_info::${key} not found in host/src/core/config.h")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
qv_app_info(kProductName QV_PRODUCT_NAME)
qv_app_info(kIdentifier QV_IDENTIFIER)

install(TARGETS quorvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# GTK names the window's class after the program ("quorvane" becomes "Quorvane"): the entry's
# StartupWMClass is the product name, which docks match against that class.
configure_file(${CMAKE_CURRENT_LIST_DIR}/app.desktop.in ${CMAKE_BINARY_DIR}/packaging/${QV_IDENTIFIER}.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${QV_IDENTIFIER}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# Each rendered icon at its size in pixels (host/icons/make-icons.sh renders them from logo.svg),
# and the drawing itself for every other size.
foreach(icon IN ITEMS "32x32.png:32" "48x48.png:48" "64x64.png:64" "128x128.png:128" "128x128@2x.png:256")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/host/icons/${file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${QV_IDENTIFIER}.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/host/icons/logo.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${QV_IDENTIFIER}.svg)

# The package: the libraries the program links come from dpkg-shlibdeps; WebKit also needs
# Mesa's software driver at run time (without it, it aborts), and links open with xdg-open.
# Every text of the window is Chinese: without a font that covers it the window shows no text
# at all, so one of these fonts is required (apt takes the first when none is installed). The
# page's "📱" needs the colour emoji font; the token is kept by a Secret Service such as
# gnome-keyring. GNOME Shell shows tray icons only with the AppIndicator extension; it is only
# suggested, since on any other desktop it would bring GNOME Shell and its display manager.
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR ${QV_PRODUCT_NAME})
set(CPACK_PACKAGE_CONTACT "${QV_PRODUCT_NAME} <support@quorvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop receiver of the ${QV_PRODUCT_NAME} presentation remote")
set(CPACK_PACKAGE_DESCRIPTION "Signed in by a QR code scanned with the phone, it receives the presenter's commands and presses the slide keys in the focused window.")
set(CPACK_PACKAGE_HOMEPAGE_URL ${QUORVANE_SITE_URL})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgl1-mesa-dri, xdg-utils, fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-shell-extension-appindicator")
set(CPACK_GENERATOR DEB)
include(CPack)
