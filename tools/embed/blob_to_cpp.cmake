# Turns one binary file into a C++ source that defines the three symbols a
# linker's binary-input mode would: NAME_start (the bytes), NAME_end (one
# past the last byte) and NAME_size (the byte count). Plain C++ works with
# every toolchain we build with, the Windows cross compiler included.
#
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<prefix> -P blob_to_cpp.cmake
foreach(v INPUT OUTPUT SYMBOL)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "blob_to_cpp: ${v} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
if(size EQUAL 0)
  message(FATAL_ERROR "blob_to_cpp: ${INPUT} is empty")
endif()
# Sixteen bytes to a line.
set(bytes "")
set(pos 0)
while(pos LESS hexlen)
  string(SUBSTRING "${hex}" ${pos} 32 line)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," line "${line}")
  string(APPEND bytes "    ${line}\n")
  math(EXPR pos "${pos} + 32")
endwhile()

get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${input_name}; do not edit.
#include <stddef.h>

extern \"C\" {
// SPIR-V is consumed as 32-bit words, so the bytes are word aligned.
alignas(4) extern const unsigned char ${SYMBOL}_start[${size}] = {
${bytes}};
extern const unsigned char* const ${SYMBOL}_end = ${SYMBOL}_start + ${size};
extern const size_t ${SYMBOL}_size = ${size};
}
")
# Only touch the output when it changed, so dependants do not rebuild.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
