# SPDX-License-Identifier: MIT
# The Debian package `sensornet`: whatever the install() rules put in place (the programs in bin/,
# their compressed manual pages in share/man/man1/) with the copyright file and the changelog in
# share/doc/sensornet/, built by `cpack -G DEB` in a build folder (`make package`). The
# shared-library dependencies come from dpkg-shlibdeps; the programs are stripped.
#
# SENSORNET_MAINTAINER is the one setting a distributor changes: the package's Maintainer field
# and the changelog's signature, e.g.
#   cmake --preset release -DSENSORNET_MAINTAINER="Jane Doe <jane@example.org>"
include(GNUInstallDirs)
find_program(GZIP_PROGRAM gzip REQUIRED)

set(SENSORNET_MAINTAINER "The sensornet maintainers <maintainers@users.noreply.c-seed-7ba6614f.example>"
    CACHE STRING "Maintainer of the Debian package: a name and an address, \"Name <address>\"")

# Native package: the Debian changelog is share/doc/<package>/changelog.gz, compressed without
# name or time stamp so that the package is the same bytes on every build.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog
               @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9nkf ${CMAKE_BINARY_DIR}/debian/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog
  VERBATIM)
add_custom_target(sensornet_package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "sensornet")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The sensornet developers")
set(CPACK_PACKAGE_CONTACT "${SENSORNET_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "simulated publish/subscribe network of sensor nodes, with a replayable data feed")
# Extended description: lines of at most 80 characters, as Debian policy asks.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "sensornet prints the report of a simulated sensor data set once a second and\n\
matches it against a subscription. sensornet-feed writes the same data sets\n\
from a chosen seed, at any pace, as text, JSON Lines or CSV, or publishes them\n\
to an MQTT broker. sensornet-check proves a captured stream whole and genuine.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SENSORNET_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
include(CPack)
