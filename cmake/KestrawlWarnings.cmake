# kestrawl_warnings(target): the project's warning set for C++ sources, errors under
# KESTRAWL_WERROR.
set(KESTRAWL_CXX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
                          -Woverloaded-virtual)
function(kestrawl_warnings target)
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${KESTRAWL_CXX_WARNINGS}>")
  if(KESTRAWL_WERROR)
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-Werror>")
    # GCC 12 at -O3 (Release) reports overlapping copies and frees at impossible offsets inside
    # libstdc++'s own string and vector code, after inlining, in code that does neither (GCC bugs
    # 105329, 105651). They stay warnings there, so that a Release build with warnings as errors
    # still builds; every other warning remains an error.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE
        "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:Release>>:-Wno-error=restrict;-Wno-error=free-nonheap-object>")
    endif()
  endif()
endfunction()
