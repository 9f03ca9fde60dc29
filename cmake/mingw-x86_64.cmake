# Cross build of the 64-bit Windows DLL with mingw-w64 (posix threads model).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
# SSE2 is part of x86-64, so the baseline has it; only the AVX2 kernel, chosen at run time, is
# built with -mavx2 (src/imaging).
