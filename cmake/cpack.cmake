# The packages people install, made by CPack from the install components (cmake/packaging.cmake):
# on Linux five Debian packages, the way Debian splits libraries and Python modules (cpack -G DEB);
# on Windows one SDK zip (cpack -G ZIP). scripts/package.sh makes both into build/packages/.
set(CPACK_PACKAGE_NAME fpsensor)
set(CPACK_PACKAGE_VENDOR "the fpsensor developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(FPSENSOR_PACKAGE_MAINTAINER "fpsensor developers <dev@fpsensor.invalid>" CACHE STRING
    "Maintainer named in the Debian packages")
set(CPACK_PACKAGE_CONTACT ${FPSENSOR_PACKAGE_MAINTAINER})
set(CPACK_STRIP_FILES ON)
set(CPACK_FPSENSOR_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package/cpack-options.cmake)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME fpsensor-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # One archive of every component, installed one by one so that the simulator's folder, left
  # out of a plain install, is in it.
  set(CPACK_COMPONENTS_ALL runtime c tool dev doc simulator)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  # The plain doc component belongs to a plain install; each package has its own documents.
  set(CPACK_COMPONENTS_ALL runtime c dev python tool)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The C library needs the main one, which no installed package holds: dpkg-shlibdeps finds it
  # in the build tree and, knowing no package of it, leaves that dependency to us (below).
  get_target_property(main_library_dir fpsensor BINARY_DIR)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${main_library_dir})
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  # A host built against 0.1.0 runs on any later 0.x: the SONAME changes with the major version.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(shlibs_version ">= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

  set(library_package libfpsensor${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${library_package})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
      "library for the fpsensor family of USB fingerprint sensors\n"
      "Opens the sensors, captures fingerprint images, calibrates their exposure and\n"
      "watches for a finger. Hosts get a sensor object from CreateISensor and drive it\n"
      "through the ISensor interface. A built-in simulated sensor stands in when a\n"
      "host asks for it (FPSENSOR_SIMULATOR=1).\n"
      "\n"
      "This package holds the shared library and the udev rule that hands the\n"
      "sensors to the user at the seat.")
  # A package of its own, as Debian names a library package by its SONAME: the C interface's
  # SONAME changes apart from the main library's.
  set(c_package libfpsensor-c${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_C_PACKAGE_NAME ${c_package})
  set(CPACK_DEBIAN_C_PACKAGE_SECTION libs)
  # What dpkg-shlibdeps would take from the main library package's shlibs file.
  set(CPACK_DEBIAN_C_PACKAGE_DEPENDS "${library_package} (${shlibs_version})")
  string(CONCAT CPACK_DEBIAN_C_DESCRIPTION
      "flat C interface of the fpsensor USB fingerprint sensor library\n"
      "One C function for each operation of the fpsensor library, on an opaque sensor\n"
      "handle, with the same arguments and result codes, and the finger monitor's\n"
      "events delivered to a C callback. For hosts written in C and for other\n"
      "languages' foreign function interfaces.\n"
      "\n"
      "This package holds the shared library libfpsensor_c.")
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libfpsensor-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_COMPONENT_DEV_DEPENDS runtime c)
  string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
      "library for the fpsensor USB fingerprint sensors - development files\n"
      "The headers fpsensor.h and fpsensor_c.h (the flat C interface), the pkg-config\n"
      "files fpsensor and fpsensor_c, and the CMake package (find_package(fpsensor)\n"
      "gives the targets fpsensor::fpsensor and fpsensor::c) for building hosts of\n"
      "the fpsensor library, with the host guide and complete example hosts in C++\n"
      "and C.")
  # Pure Python, so one package for every architecture; it loads the C library by the system's
  # search, and draws images into numpy arrays when numpy is there.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-fpsensor)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
  # As a host of the C library: any later 0.x of it has every function the package calls.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, ${c_package} (${shlibs_version})")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS python3-numpy)
  string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION
      "Python 3 package for the fpsensor USB fingerprint sensors\n"
      "The module fpsensor opens a sensor, captures fingerprint images as numpy\n"
      "arrays, calibrates the exposure, reads the device records and stored strings,\n"
      "sets the imaging parameters and watches for a finger, over the library's flat\n"
      "C interface through ctypes. python3 -m fpsensor mirrors the fpsensor tool.")
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME fpsensor)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
  # Its sensors are reached through the library package's udev rule.
  set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
  string(CONCAT CPACK_DEBIAN_TOOL_DESCRIPTION
      "command-line tool for the fpsensor USB fingerprint sensors\n"
      "Lists the attached sensors, captures fingerprint images into PNG or PGM files,\n"
      "calibrates the exposure, sets the imaging parameters, reads and writes the\n"
      "strings stored on a sensor and prints finger-on and finger-off events. With\n"
      "--simulate it uses the library's simulated sensor instead of an attached one.")

  # The library packages leave ldconfig to libc's trigger (and CPack's own ldconfig scripts are
  # taken out again); the main one also reloads udev's rules when udev runs.
  set(control ${PROJECT_SOURCE_DIR}/cmake/package)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${control}/postinst ${control}/postrm
                                                 ${control}/triggers)
  set(CPACK_DEBIAN_C_PACKAGE_CONTROL_EXTRA ${control}/triggers)
  set(CPACK_POST_BUILD_SCRIPTS ${control}/no-ldconfig-scripts.cmake)
  # The Python package compiles its modules at install and removes what was compiled before its
  # removal, as Debian's Python packages do, so that nothing it leaves is unowned.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${control}/python3/postinst
                                                ${control}/python3/prerm)

  # What Debian asks of every package's doc directory: the licence as a machine-readable
  # copyright file, the Debian changelog and the upstream one, both compressed with gzip -9n.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyright_line "${licence}")
  set(FPSENSOR_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
  string(FIND "${licence}" "Permission is hereby granted" licence_start)
  string(SUBSTRING "${licence}" ${licence_start} -1 licence_text)
  string(STRIP "${licence_text}" licence_text)
  string(REGEX REPLACE "\n\n" "\n.\n" licence_text "${licence_text}")
  string(REGEX REPLACE "\n" "\n " FPSENSOR_LICENCE_TEXT " ${licence_text}")
  # The date of the release's commit when SOURCE_DATE_EPOCH names it, so that packages made
  # twice from one commit are the same.
  string(TIMESTAMP FPSENSOR_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
               ${control}/copyright.in ${control}/changelog.Debian.in)
  set(debian_docs ${PROJECT_BINARY_DIR}/debian-doc)
  configure_file(${control}/copyright.in ${debian_docs}/copyright @ONLY)
  execute_process(COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/CHANGELOG.md
                  OUTPUT_FILE ${debian_docs}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
  foreach(component RUNTIME C DEV PYTHON TOOL)
    set(FPSENSOR_DEBIAN_PACKAGE ${CPACK_DEBIAN_${component}_PACKAGE_NAME})
    string(TOLOWER ${component} component_name)
    set(FPSENSOR_DEBIAN_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
    configure_file(${control}/changelog.Debian.in
                   ${debian_docs}/${FPSENSOR_DEBIAN_PACKAGE}/changelog.Debian @ONLY)
    execute_process(COMMAND gzip -9n -f ${debian_docs}/${FPSENSOR_DEBIAN_PACKAGE}/changelog.Debian
                    COMMAND_ERROR_IS_FATAL ANY)
    # Only in the package, not in a plain install, which has share/doc/fpsensor.
    install(FILES ${debian_docs}/copyright ${debian_docs}/changelog.gz
                  ${debian_docs}/${FPSENSOR_DEBIAN_PACKAGE}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${FPSENSOR_DEBIAN_PACKAGE}
            COMPONENT ${component_name} EXCLUDE_FROM_ALL)
  endforeach()
  set(dev_docs ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_DEV_PACKAGE_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/host-guide.md DESTINATION ${dev_docs}
          COMPONENT dev EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/example/host.cpp
                ${PROJECT_SOURCE_DIR}/docs/example/host.c
          DESTINATION ${dev_docs}/example COMPONENT dev EXCLUDE_FROM_ALL)
endif()
include(CPack)
