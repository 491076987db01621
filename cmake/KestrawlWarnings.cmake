# kestrawl_warnings(target): the project's warning set for C++ sources, errors under
# KESTRAWL_WERROR.
set(KESTRAWL_CXX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
                          -Woverloaded-virtual)
function(kestrawl_warnings target)
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${KESTRAWL_CXX_WARNINGS}>")
  if(KESTRAWL_WERROR)
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-Werror>")
  endif()
endfunction()
