# Install rules and the Debian package (CPack's DEB generator, scripts/package).
#
# The layout is Debian's, because the unit names /usr/bin/quiz-assets: the binary under
# the prefix /usr, the unit in /lib/systemd/system, the settings file in /etc.
#
# The package carries the build's own binary, stripped, and its debug symbols in
# quiz-assets-dbgsym (a .ddeb beside the .deb, under /usr/lib/debug/.build-id). That
# needs a build with debug information (RelWithDebInfo, the default), and no
# CPACK_STRIP_FILES: the DEB generator splits the symbols off itself.

include(GNUInstallDirs)

# Installing (and so packing) needs the binary alone, not every test and benchmark: it
# is built first (scripts/package builds the quiz-assets target).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS quiz-assets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/deploy/quiz-assets.service DESTINATION /lib/systemd/system)
# Once filled in it holds secrets: root's alone. A conffile, so an upgrade keeps an
# operator's edits.
install(FILES ${PROJECT_SOURCE_DIR}/deploy/quiz-assets.env DESTINATION /etc/quiz-assets
        PERMISSIONS OWNER_READ OWNER_WRITE)

# What Debian asks of every package: the copyright file, the changelog and a manual
# page, the last two compressed without a time stamp (gzip -n), so that the same
# sources give the same package.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
foreach(_quizDoc changelog:debian/changelog quiz-assets.8:quiz-assets.8)
  string(REPLACE ":" ";" _quizDoc ${_quizDoc})
  list(GET _quizDoc 0 _quizName)
  list(GET _quizDoc 1 _quizSource)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                         ${PROJECT_SOURCE_DIR}/deploy/${_quizSource})
  execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/deploy/${_quizSource}
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/package/${_quizName}.gz
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/package/changelog.gz ${PROJECT_SOURCE_DIR}/deploy/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quiz-assets)
install(FILES ${CMAKE_BINARY_DIR}/package/quiz-assets.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quiz-assets)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_FILE_NAME quiz-assets_${PROJECT_VERSION}_amd64)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "quiz asset uploads into S3-compatible storage")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "An HTTP service that takes quiz images, scripts, styles and fonts from\n\
an editor, checks the uploader's token and quiz against PostgreSQL, and\n\
stores them in an S3-compatible object store. It runs as a systemd service\n\
(Type=notify), configured from /etc/quiz-assets/quiz-assets.env.")
set(QUIZ_ASSETS_PACKAGE_MAINTAINER
    "quiz-assets maintainers <maintainers@users.noreply.c-seed-5326423a.example>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${QUIZ_ASSETS_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUIZ_ASSETS_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# The run-time libraries (libpq, OpenSSL, zlib, the C++ library) as dpkg-shlibdeps
# finds them in the binary, with the versions this build needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/dbgsym_fix.cmake)
include(CPack)
