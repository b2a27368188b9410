# The Debian package `sensornet`: whatever the install() rules of the programs put in place (the
# programs in bin/, their manual pages in share/man/man1/), built by `cpack -G DEB` in a build
# folder (`make package`). The shared-library dependencies come from dpkg-shlibdeps.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "sensornet")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "sensornet developers")
set(CPACK_PACKAGE_CONTACT "sensornet developers <sensornet@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "simulated publish/subscribe network of sensor nodes, with a replayable feed and a checker")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "sensornet prints the report of a simulated sensor data set once a second and matches it\n\
against a subscription; sensornet-feed writes the same data sets from a chosen seed, at any\n\
pace, as text, JSON Lines or CSV, or publishes them to an MQTT broker; sensornet-check proves\n\
a capture of either program whole, untorn and genuine.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
include(CPack)
