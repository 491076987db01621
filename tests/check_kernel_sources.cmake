# Fails when a kernel source in FILES ("|"-separated) asks for an aligned vector access: an
# aligned load, store or stream intrinsic, a float pointer cast to a vector type (which tells
# the compiler the address is aligned to the vector's size, whatever attribute the type carries:
# clang emits an aligned move for it; NEON's float32x4_t included), or an alignment promised to
# the compiler (__builtin_assume_aligned, std::assume_aligned). Every vector load and store in the kernels is an
# unaligned intrinsic or a memcpy. The disassembly check cannot tell an access to the compiler's
# own vector objects (arrays of the vector type on the stack, passed by reference) from one to a
# caller's buffer; this check, over the source, can.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" files "${FILES}")
set(found "")
foreach(file IN LISTS files)
  file(STRINGS ${file} lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "_mm[0-9]*_(mask_|maskz_)?(load|store|stream)_(ps|pd|si[0-9]+|epi[0-9]+)\\("
       OR line MATCHES "_mm[0-9]*_stream_load"
       OR line MATCHES "reinterpret_cast<[^>]*(__m[0-9]+|float[0-9]+x[0-9]+(x[0-9]+)?_t|Octet|Part|Wide|Vector)[^>]*\\*>"
       OR line MATCHES "assume_aligned")
      list(APPEND found "${file}:${number}: ${line}")
    endif()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "${WHAT} ask for aligned vector accesses:\n  ${text}")
endif()
list(LENGTH files count)
message(STATUS "${WHAT}: ${count} files, only unaligned vector accesses")
