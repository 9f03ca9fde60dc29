# In the 32-bit DLL, only the functions of the vector kernels (SSE2 and AVX2) may contain SSE or
# AVX instructions: the rest, scalar kernels included, must run on a CPU without SSE.
# Disassembles the DLL and looks at every function of every code section.
# Usage: cmake -DOBJDUMP=<objdump> -DBINARY=<dll> -P no_sse_outside_kernels.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -d -C --no-show-raw-insn ${BINARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${BINARY}")
endif()
# SSE and AVX instructions name an xmm, ymm or mm register, except these few.
set(sse "(%[xy]mm[0-7]|%mm[0-7]|(^|[ \t])(ldmxcsr|stmxcsr|vldmxcsr|vstmxcsr|vzeroupper|vzeroall|movnti|lfence|mfence|sfence|clflush|prefetch(nta|t0|t1|t2)|maskmovq)[ \t])")
string(REPLACE "\n" ";" lines "${listing}")
set(section "")
set(function "")
set(sse2Hits 0)
set(avx2Hits 0)
set(scalarSeen 0)
set(offending "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Disassembly of section ([^:]+):")
    set(section "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[0-9a-f]+ <(.*)>:$")
    set(function "${CMAKE_MATCH_1}")
    # The scalar kernels are inlined into these two.
    if(function MATCHES "^fpsensor::imaging::(FrameConverter::Convert|ComputeDeviation)\\(")
      math(EXPR scalarSeen "${scalarSeen} + 1")
    endif()
  elseif(section STREQUAL ".text" AND NOT function STREQUAL ".gcc_except_table"
         AND line MATCHES "${sse}")
    # (The linker places the exception tables, data, at the end of .text.)
    # Templates are listed with their return type first.
    if(function MATCHES "^([^ (<]+ )?fpsensor::imaging::sse2::")
      math(EXPR sse2Hits "${sse2Hits} + 1")
    elseif(function MATCHES "^([^ (<]+ )?fpsensor::imaging::avx2::")
      math(EXPR avx2Hits "${avx2Hits} + 1")
    elseif(NOT function IN_LIST offending)
      list(APPEND offending "${function}")
    endif()
  endif()
endforeach()
# The scan must see the kernels: vector instructions inside each of the vector ones, and the
# functions holding the scalar ones under their own names.
if(sse2Hits EQUAL 0 OR avx2Hits EQUAL 0 OR NOT scalarSeen EQUAL 2)
  message(FATAL_ERROR "the disassembly does not show the kernels (${sse2Hits} SSE instructions "
                      "in the SSE2 ones, ${avx2Hits} in the AVX2 one, ${scalarSeen} of the 2 "
                      "scalar callers seen)")
endif()
if(offending)
  string(REPLACE ";" "\n  " offending "${offending}")
  message(FATAL_ERROR "SSE or AVX instructions outside the vector kernels:\n  ${offending}")
endif()
message(STATUS "${sse2Hits} SSE instructions in the SSE2 kernels, ${avx2Hits} in the AVX2 one, "
               "none elsewhere")
