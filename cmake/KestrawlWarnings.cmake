# kestrawl_warnings(target): the project's warning set, errors under KESTRAWL_WERROR.
function(kestrawl_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Woverloaded-virtual)
  if(KESTRAWL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
