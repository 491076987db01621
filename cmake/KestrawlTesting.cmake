# kestrawl_test(name SOURCES ... [LIBS ...]): one test program, its cases registered with ctest.
# Each library's tests/ folder declares its own programs with it.
find_package(GTest REQUIRED)
include(GoogleTest)

# kestrawl_test_program(target var): sets var to the path a test starts the program `target` by.
# Natively the program itself; in a cross build a script beside the tests that runs it under
# CMAKE_CROSSCOMPILING_EMULATOR (the kernel cannot start a foreign binary, and binfmt_misc is no
# given), so that a test spawns, pipes and signals it as it would the program.
function(kestrawl_test_program target var)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(words "")
  foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND words "'${word}' ")
  endforeach()
  set(script ${PROJECT_BINARY_DIR}/emulated/${target})
  file(GENERATE OUTPUT ${script}
       CONTENT "#!/bin/sh\n# ${target}, built for ${CMAKE_SYSTEM_PROCESSOR}, under the emulator.\nexec ${words}'$<TARGET_FILE:${target}>' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(${var} ${script} PARENT_SCOPE)
endfunction()

# A case that hangs (a live process that never stops, say) fails after ten minutes, well inside
# CI's time, even under the sanitizers on two cores.
function(kestrawl_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE kestrawl_test_support ${T_LIBS})
  kestrawl_warnings(${name})
  # The graph reader is opened at run time, not linked: build it for every test that may load a
  # model that is no known release.
  add_dependencies(${name} KestrawlOnnxGraph)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${name}" TIMEOUT 600)
endfunction()
