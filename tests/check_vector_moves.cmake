# Fails when an object in FILES ("|"-separated) holds an instruction that needs an aligned
# address for a memory operand whose alignment the compiler cannot know. The kernels promise to
# read and write at any float's address; this holds every instruction set's object to it on any
# machine of the family, including one that cannot run the object's code.
# - x86: the aligned moves ((v)movaps, (v)movapd, (v)movdqa*, the non-temporal ones) and the
#   legacy SSE packed operations, which fault on an unaligned 16-byte operand, with a memory
#   operand based on anything but the stack (%rsp, %rbp: slots the compiler aligned itself) or
#   %rip (its own constants).
# - AArch64: loads and stores of normal memory take any address (Linux runs programs with
#   alignment checking off); only the exclusive, acquire/release and atomic ones fault when
#   unaligned, and kernels that share nothing with other threads have no use for any of them.
# REQUIRE (optional): a regex on "mnemonic operands" that at least one instruction must match,
# with REQUIRED saying what it is (the NEON objects' fused multiply-adds on vector registers).
#   OBJDUMP the objdump to run (one that reads the objects' architecture)
#   WHAT    says in the messages what the files are
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" files "${FILES}")
set(found "")  # the first such instruction of each function
set(where "")
set(count 0)
set(instructions 0)
set(required 0)
foreach(file IN LISTS files)
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${file}")
  endif()
  set(aarch64 OFF)
  if(text MATCHES "file format elf64-(little|big)aarch64")
    set(aarch64 ON)
  elseif(NOT text MATCHES "file format elf(32|64)-(x86-64|i386)")
    message(FATAL_ERROR "${file} is neither an x86 nor an AArch64 object to ${OBJDUMP}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(function "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f]+ <(.*)>:$")
      set(function "${CMAKE_MATCH_1}")
      continue()
    endif()
    # "  offset:<tab>mnemonic operands" (GNU objdump; llvm-objdump puts spaces before the tab)
    if(NOT line MATCHES "^ *[0-9a-f]+:[ \t]+([a-z0-9]+)[ \t]+(.*)$")
      continue()
    endif()
    math(EXPR instructions "${instructions} + 1")
    set(mnemonic "${CMAKE_MATCH_1}")
    set(operands "${CMAKE_MATCH_2}")
    if(REQUIRE AND "${mnemonic} ${operands}" MATCHES "${REQUIRE}")
      math(EXPR required "${required} + 1")
    endif()
    if(aarch64)
      # The instructions themselves, or GCC's out-of-line atomics (-moutline-atomics, the default),
      # which call libgcc's __aarch64_cas4_acq and the like.
      if(mnemonic MATCHES "^(ld|st)(a|l)?x[rp][bh]?$|^(ldar|stlr|ldapr|ldapur|stlur|ldlar|stllr|cas|swp)|^(ld|st)(add|clr|eor|set|smax|smin|umax|umin)"
         OR (mnemonic STREQUAL "bl" AND operands MATCHES "<__aarch64_(cas|swp|ldadd|ldclr|ldeor|ldset)"))
        if(NOT "${file}: ${function}" IN_LIST where)
          list(APPEND where "${file}: ${function}")
          list(APPEND found "${file}: ${function}: ${mnemonic} ${operands}")
        endif()
        math(EXPR count "${count} + 1")
      endif()
      continue()
    endif()
    if(NOT operands MATCHES "\\(")
      continue()  # no memory operand
    endif()
    set(aligned OFF)
    if(mnemonic MATCHES "^v?mov(aps|apd|dqa|dqa32|dqa64|ntps|ntpd|ntdq|ntdqa)$")
      set(aligned ON)
    elseif(NOT mnemonic MATCHES "^v" AND operands MATCHES "%xmm")
      # Legacy SSE: a packed operation on a 16-byte memory operand needs it aligned; loads that
      # say unaligned, partial loads and scalar operations do not.
      if(mnemonic MATCHES "^p")
        if(NOT mnemonic MATCHES "^(pinsr|pextr|pmovzx|pmovsx)")
          set(aligned ON)
        endif()
      elseif(NOT mnemonic MATCHES "^(movups|movupd|movdqu|lddqu|movd|movq|movlps|movhps|movlpd|movhpd|movddup|insertps|extractps|cvtps2pd|cvtdq2pd|cvtpi2ps)$"
             AND NOT mnemonic MATCHES "(ss|sd|ssl|sdl|ssq|sdq)$")
        set(aligned ON)
      endif()
    endif()
    if(NOT aligned)
      continue()
    endif()
    # The memory operand's base register: disp(%base,%index,scale); none for (,%index,scale).
    if(operands MATCHES "\\((%[a-z0-9]+)" AND CMAKE_MATCH_1 MATCHES "^%(rsp|rbp|rip|esp|ebp)$")
      continue()
    endif()
    if(NOT "${file}: ${function}" IN_LIST where)
      list(APPEND where "${file}: ${function}")
      list(APPEND found "${file}: ${function}: ${mnemonic} ${operands}")
    endif()
    math(EXPR count "${count} + 1")
  endforeach()
endforeach()
if(instructions EQUAL 0)
  message(FATAL_ERROR "${WHAT}: no instructions read from ${FILES}")
endif()
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "${WHAT} hold ${count} accesses that need an aligned address they are not known to have; "
                      "the first in each function:\n  ${text}")
endif()
if(REQUIRE AND required EQUAL 0)
  message(FATAL_ERROR "${WHAT} hold no ${REQUIRED} (no instruction matches ${REQUIRE})")
endif()
if(REQUIRE)
  message(STATUS "${WHAT}: ${required} ${REQUIRED}")
endif()
message(STATUS "${WHAT}: ${instructions} instructions, no aligned access to memory of unknown alignment")
