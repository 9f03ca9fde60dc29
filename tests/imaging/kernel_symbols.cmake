# A vector kernel translation unit (SSE2 or AVX2) must define no externally visible symbol but its
# entry points: an inline function or template instantiated there would be a weak or COMDAT
# definition, and the linker could keep that vector copy for every caller, including the scalar
# path.
# Usage: cmake -DNM=<nm> -DOBJECTS=<object files> -DNAMESPACE=<sse2|avx2>
#              -DENTRIES=<name|name...> -DCOUNT=<number of entries> -P kernel_symbols.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} -g --defined-only -C ${OBJECTS}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECTS}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(entries 0)
foreach(line IN LISTS lines)
  # nm prints "address type name"; skip the headers and blank lines.
  if(NOT line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.*)$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  if(name MATCHES "^fpsensor::imaging::${NAMESPACE}::(${ENTRIES})\\(")
    math(EXPR entries "${entries} + 1")
  else()
    message(SEND_ERROR "shared definition in the ${NAMESPACE} object: ${name}")
  endif()
endforeach()
if(NOT entries EQUAL COUNT)
  message(FATAL_ERROR "expected ${COUNT} entry points (${ENTRIES}), found ${entries}:\n${listing}")
endif()
message(STATUS "${NAMESPACE} object defines its ${COUNT} entry points and nothing else")
