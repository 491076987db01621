# kestrawl_test(name SOURCES ... [LIBS ...]): one test program, its cases registered with ctest.
# Each library's tests/ folder declares its own programs with it.
find_package(GTest REQUIRED)
include(GoogleTest)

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
