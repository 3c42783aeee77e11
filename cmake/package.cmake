# `make package`: what a system-wide install holds, and a Debian package of
# it built by CPack. The program lands in /usr/bin, which its users cannot
# write, so an installed Korvel leaves updates to the package (manual mode).
if(NOT TARGET korvel OR NOT TARGET korvelctl)
  return()
endif()

include(GNUInstallDirs)

install(TARGETS korvel korvelctl korvel-headless RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/korvel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/korvel-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME korvel.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/icons/korvel.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# Desktops start what they find in the system's autostart folder for every
# user; a user switches it off with an entry of the same name of their own.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/korvel-autostart.desktop
  DESTINATION /etc/xdg/autostart RENAME korvel.desktop)

# Who answers for the package and where its home page is, set by whoever
# publishes it. The contact's default is a placeholder on a domain that
# cannot exist; without a home page the package names none.
set(KORVEL_PACKAGE_CONTACT "Korvel packagers <packaging@korvel.invalid>" CACHE STRING
  "Maintainer of the Debian package, as \"Name <address>\"")
set(KORVEL_PACKAGE_HOMEPAGE "" CACHE STRING "Home page named by the Debian package; empty: none")

# Debian wants its own copyright file and a compressed changelog in the
# package's documentation folder; gzip -n keeps the archive reproducible.
set(korvel_doc ${CMAKE_INSTALL_DATADIR}/doc/korvel)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
set(korvel_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${korvel_changelog}
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${korvel_changelog}
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(korvel_changelog ALL DEPENDS ${korvel_changelog})
install(FILES ${korvel_changelog} DESTINATION ${korvel_doc})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${korvel_doc})

# Manual pages, rendered with the README's command table from one source
# (packaging/man/commands.json) and compressed as Debian wants them.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(korvel_man_pages)
foreach(page korvel korvelctl)
  set(man_page ${CMAKE_BINARY_DIR}/packaging/${page}.1)
  add_custom_command(OUTPUT ${man_page}.gz
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/packaging/man/render-man page ${page} ${man_page}
    COMMAND gzip -9 -n -f ${man_page}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/render-man ${CMAKE_SOURCE_DIR}/packaging/man/commands.json)
  list(APPEND korvel_man_pages ${man_page}.gz)
endforeach()
# The backend built without the window is `korvel --headless`: its page is
# korvel's.
set(headless_page ${CMAKE_BINARY_DIR}/packaging/korvel-headless-${PROJECT_VERSION}.1.gz)
add_custom_command(OUTPUT ${headless_page}
  COMMAND echo ".so man1/korvel.1" | gzip -9 -n > ${headless_page})
list(APPEND korvel_man_pages ${headless_page})
add_custom_target(korvel_man_pages ALL DEPENDS ${korvel_man_pages})
install(FILES ${korvel_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
add_test(NAME ReadmeCommands.MatchTheManualPages
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/packaging/man/render-man check ${CMAKE_SOURCE_DIR}/README.md)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Korvel")
set(CPACK_PACKAGE_CONTACT "${KORVEL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client of the Korvel cloud drive")
set(CPACK_PACKAGE_DESCRIPTION
  "Korvel keeps a local folder and the user's cloud drive in step both ways,\n"
  "backs up chosen folders to the drive on a schedule and opens the encrypted\n"
  "Safe. It lives in the tray and speaks Russian.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(KORVEL_PACKAGE_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KORVEL_PACKAGE_HOMEPAGE}")
endif()
# Library dependencies come from dpkg-shlibdeps; the rest are what the
# program talks to at run time without linking it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
# Without the libproxy plugin GIO's resolver treats every PAC script as direct.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, glib-networking, libproxy1-plugin-webkit")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
include(CPack)
