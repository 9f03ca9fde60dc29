# Builds the 64-bit simulated driver and its fpsim.exe in the 64-bit tree, configuring that tree
# with the windows64 preset first when it has not been configured.
# Usage: cmake -DSOURCE_DIR=<source> -DBUILD_DIR=<64-bit tree> -P build-driver64.cmake
# Jobs: CMAKE_BUILD_PARALLEL_LEVEL, else two.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS ${BUILD_DIR}/CMakeCache.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} --preset windows64
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
set(JOBS 2)
if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  set(JOBS $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} -j ${JOBS}
                        --target fpsim_driver fpsim_tool
                COMMAND_ERROR_IS_FATAL ANY)
