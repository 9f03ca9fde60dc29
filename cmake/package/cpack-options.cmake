# Read by cpack before it makes a package. A Debian package from a tree configured for another
# prefix than /usr would put the library outside the multiarch directory and have it name a udev
# rule where the package does not put it: refuse, and say how to make one.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_FPSENSOR_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "This build tree installs to ${CPACK_FPSENSOR_INSTALL_PREFIX}; Debian "
                      "packages need a tree configured with -DCMAKE_INSTALL_PREFIX=/usr "
                      "(bash scripts/package.sh makes one)")
endif()
