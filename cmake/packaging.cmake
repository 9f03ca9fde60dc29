# Version checks, install rules and the files that let other projects find the library.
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

install(TARGETS fpsensor EXPORT fpsensorTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/fpsensor.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET fpsensor_tool)
  install(TARGETS fpsensor_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/fpsensor)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/fpsensor)
install(EXPORT fpsensorTargets NAMESPACE fpsensor:: DESTINATION ${package_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/fpsensorConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/fpsensorConfig.cmake
                              INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fpsensorConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/fpsensorConfig.cmake
              ${PROJECT_BINARY_DIR}/fpsensorConfigVersion.cmake
        DESTINATION ${package_dir})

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
    install(FILES ${msvc_import} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  else()
    message(STATUS "No dlltool: fpsensor.lib for Microsoft's linker is not made")
  endif()
else()
  # Relative to the .pc file, so a staged or moved installation still resolves.
  file(RELATIVE_PATH pc_to_lib /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root/${CMAKE_INSTALL_LIBDIR})
  file(RELATIVE_PATH pc_to_include /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig
       /root/${CMAKE_INSTALL_INCLUDEDIR})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/fpsensor.pc.in ${PROJECT_BINARY_DIR}/fpsensor.pc
                 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/fpsensor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
