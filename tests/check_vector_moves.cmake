# Fails when an x86 object in FILES ("|"-separated) holds an instruction that needs an aligned
# address for a memory operand whose alignment the compiler cannot know: the aligned moves
# ((v)movaps, (v)movapd, (v)movdqa*, the non-temporal ones) and the legacy SSE packed operations,
# which fault on an unaligned 16-byte operand, with a memory operand based on anything but the
# stack (%rsp, %rbp: slots the compiler aligned itself) or %rip (its own constants). The kernels
# promise to read and write at any float's address; this holds every instruction set's object
# to it on any x86 machine, including one that cannot run the object's code.
#   OBJDUMP the objdump to run
#   WHAT    says in the messages what the files are
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" files "${FILES}")
set(found "")  # the first such instruction of each function
set(where "")
set(count 0)
set(instructions 0)
foreach(file IN LISTS files)
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${file}")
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
message(STATUS "${WHAT}: ${instructions} instructions, no aligned access to memory of unknown alignment")
