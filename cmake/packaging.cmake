# Version checks, install rules and the files that let other projects find the library.
#
# Install components: runtime (the library; on Linux its udev rule), c (the C interface's
# library, c/), python (the Python package, python/), tool (the fpsensor program), dev (the
# headers, the import libraries or the .so links, the CMake and pkg-config files), doc (licence,
# changelog, host guide and its example hosts) and, on Windows only when asked for, simulator
# (the simulated driver and its tool, for development machines). The packages (cmake/cpack.cmake)
# are made of the same components.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The public header carries the version for hosts; it must say what the project says.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/fpsensor.h header_version
     REGEX "^#define FPSENSOR_VERSION_STRING ")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" header_version "${header_version}")
if(NOT header_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/fpsensor.h says version ${header_version}, the project "
                      "${PROJECT_VERSION}: update FPSENSOR_VERSION_* in the header")
endif()
foreach(part MAJOR MINOR PATCH)
  file(STRINGS ${PROJECT_SOURCE_DIR}/include/fpsensor.h header_part
       REGEX "^#define FPSENSOR_VERSION_${part} ")
  string(REGEX REPLACE ".* ([0-9]+)$" "\\1" header_part "${header_part}")
  if(NOT header_part STREQUAL PROJECT_VERSION_${part})
    message(FATAL_ERROR "FPSENSOR_VERSION_${part} in include/fpsensor.h is ${header_part}, "
                        "the project's is ${PROJECT_VERSION_${part}}")
  endif()
endforeach()

# Whether the library directory is one the system's loader and linker search by themselves (as
# /usr's is): there a library finds its neighbour, and a host finds both, with no run path.
set(FPSENSOR_LIBDIR_IS_SYSTEM OFF)
if(NOT WIN32)
  foreach(dir IN LISTS CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    if(dir STREQUAL CMAKE_INSTALL_FULL_LIBDIR)
      set(FPSENSOR_LIBDIR_IS_SYSTEM ON)
    endif()
  endforeach()
endif()

if(WIN32)
  # MinGW's debug information means nothing to Microsoft's debuggers and makes the DLL five
  # times its size, so an install strips unless told not to; on Linux the distribution's
  # packaging strips (the .deb does) and a developer's install keeps what gdb reads.
  option(FPSENSOR_INSTALL_STRIPPED "Strip the installed binaries even without --strip" ON)
  if(FPSENSOR_INSTALL_STRIPPED)
    install(CODE "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)\n  set(CMAKE_INSTALL_DO_STRIP 1)\nendif()"
            ALL_COMPONENTS)
  endif()
endif()

install(TARGETS fpsensor EXPORT fpsensorTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/fpsensor.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# Everything an install or a package holds, for a build of just those (scripts/package.sh).
add_custom_target(fpsensor_installables)
add_dependencies(fpsensor_installables fpsensor)
if(TARGET fpsensor_tool)
  install(TARGETS fpsensor_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  add_dependencies(fpsensor_installables fpsensor_tool)
endif()

# The documents: beside the binaries in the Windows SDK, in the package's doc directory on Linux.
if(WIN32)
  set(doc_dir .)
  set(guide_dir doc)
else()
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/fpsensor)
  set(guide_dir ${doc_dir})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${doc_dir} COMPONENT doc)
install(FILES ${PROJECT_SOURCE_DIR}/docs/host-guide.md DESTINATION ${guide_dir} COMPONENT doc)
install(FILES ${PROJECT_SOURCE_DIR}/docs/example/host.cpp ${PROJECT_SOURCE_DIR}/docs/example/host.c
        DESTINATION ${guide_dir}/example COMPONENT doc)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/fpsensor)
install(EXPORT fpsensorTargets NAMESPACE fpsensor:: DESTINATION ${package_dir} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/fpsensorConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/fpsensorConfig.cmake
                              INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fpsensorConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/fpsensorConfig.cmake
              ${PROJECT_BINARY_DIR}/fpsensorConfigVersion.cmake
        DESTINATION ${package_dir} COMPONENT dev)

if(WIN32)
  # Microsoft's linker takes an import library in its own format, made from the same .def.
  find_program(FPSENSOR_DLLTOOL NAMES llvm-dlltool i686-w64-mingw32-dlltool)
  if(FPSENSOR_DLLTOOL)
    set(msvc_import ${PROJECT_BINARY_DIR}/fpsensor.lib)
    add_custom_command(OUTPUT ${msvc_import}
                       COMMAND ${FPSENSOR_DLLTOOL} -m i386 -D fpsensor.dll
                               -d ${PROJECT_SOURCE_DIR}/src/module/fpsensor.def -l ${msvc_import}
                       DEPENDS ${PROJECT_SOURCE_DIR}/src/module/fpsensor.def
                       COMMENT "Making fpsensor.lib, the import library for Microsoft's linker")
    add_custom_target(fpsensor_msvc_import ALL DEPENDS ${msvc_import})
    install(FILES ${msvc_import} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
    add_dependencies(fpsensor_installables fpsensor_msvc_import)
  else()
    message(STATUS "No dlltool: fpsensor.lib for Microsoft's linker is not made")
  endif()

  # The simulated driver is unsigned: a plain install leaves it out, the SDK zip has it in a
  # folder of its own whose README says what it is for. The driver's import library serves
  # nothing and goes into a component no one installs.
  if(TARGET fpsim_driver AND TARGET fpsim_tool)
    install(TARGETS fpsim_driver fpsim_tool
            RUNTIME DESTINATION development-only COMPONENT simulator EXCLUDE_FROM_ALL
            ARCHIVE DESTINATION development-only/lib COMPONENT simulator_imports EXCLUDE_FROM_ALL)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/development-only.txt
            DESTINATION development-only RENAME README.txt COMPONENT simulator EXCLUDE_FROM_ALL)
    add_dependencies(fpsensor_installables fpsim_driver fpsim_tool)
  endif()
else()
  # Relative to the .pc file, so a staged or moved installation still resolves.
  file(RELATIVE_PATH pc_to_lib /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root/${CMAKE_INSTALL_LIBDIR})
  file(RELATIVE_PATH pc_to_include /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig
       /root/${CMAKE_INSTALL_INCLUDEDIR})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/fpsensor.pc.in ${PROJECT_BINARY_DIR}/fpsensor.pc
                 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/fpsensor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT dev)

  # The manual page is the program's own --help, so the two never disagree (not in the
  # sanitizer builds, whose program would run under the sanitizer to make it). Not its
  # --version, which names the library file it runs with: a path of this build tree.
  find_program(FPSENSOR_HELP2MAN help2man)
  if(TARGET fpsensor_tool AND FPSENSOR_HELP2MAN AND NOT FPSENSOR_SANITIZE)
    set(man_page ${PROJECT_BINARY_DIR}/man/fpsensor.1)
    add_custom_command(OUTPUT ${man_page}.gz
                       COMMAND ${FPSENSOR_HELP2MAN} --no-info --section 1
                               --name "drive the fpsensor USB fingerprint sensors"
                               --version-string ${PROJECT_VERSION}
                               --output ${man_page} $<TARGET_FILE:fpsensor_tool>
                       COMMAND gzip -9nf ${man_page}
                       DEPENDS fpsensor_tool
                       COMMENT "Making the manual page of fpsensor from its --help")
    add_custom_target(fpsensor_man_page ALL DEPENDS ${man_page}.gz)
    install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
    add_dependencies(fpsensor_installables fpsensor_man_page)
  elseif(TARGET fpsensor_tool AND NOT FPSENSOR_SANITIZE)
    message(STATUS "No help2man: the manual page of fpsensor is not made")
  endif()
endif()

# CPack writes its configuration for the whole build tree: ours only when this is the top.
if(PROJECT_IS_TOP_LEVEL)
  include(${PROJECT_SOURCE_DIR}/cmake/cpack.cmake)
endif()
