# Cross build of the 32-bit Windows DLL with mingw-w64 (posix threads model).
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
# The DLL runs on any 32-bit x86 CPU, so the baseline has no SSE and floating point stays on the
# x87 unit; only the SSE2 kernels, chosen at run time, are built with -msse2 (src/imaging).
set(CMAKE_C_FLAGS_INIT "-march=i686 -mfpmath=387")
set(CMAKE_CXX_FLAGS_INIT "-march=i686 -mfpmath=387")
