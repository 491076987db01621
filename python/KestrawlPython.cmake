# Whether to build the Python package (python/): KESTRAWL_BUILD_PYTHON, ON by default when the
# interpreter KESTRAWL_PYTHON has numpy and pybind11's CMake package is installed.
#
# KESTRAWL_PYTHON is Debian's /usr/bin/python3 unless named: on some machines another python3,
# without numpy, comes first on PATH, so PATH is not searched. The sanitizer builds leave the
# module out (it would need the sanitizer's runtime preloaded into the interpreter), and so does a
# cross build.
#
# numpy is needed to run the module, not to build it (pybind11 reaches numpy at run time). A wheel
# (pip install) does not look for it: pip's build isolation hides the interpreter's own packages
# from the build, and the wheel's metadata asks pip for numpy where it installs.
set(KESTRAWL_PYTHON /usr/bin/python3 CACHE FILEPATH "The Python interpreter the kestrawl_vad module is built and tested for")
# A wheel (pip install .) carries the libraries in the package folder itself, kestrawl_vad/lib.
option(KESTRAWL_PYTHON_WHEEL "Lay the Python package out for a wheel (pip install), not for an install prefix" OFF)
set(KESTRAWL_PYTHON_FOUND OFF)
set(kestrawl_python_missing "")
if(KESTRAWL_SANITIZE)
  set(kestrawl_python_missing "a sanitizer build")
elseif(CMAKE_CROSSCOMPILING)
  set(kestrawl_python_missing "a cross build: the module is built for the interpreter of the machine it runs on")
elseif(NOT EXISTS ${KESTRAWL_PYTHON})
  set(kestrawl_python_missing "no interpreter ${KESTRAWL_PYTHON}")
else()
  set(Python_EXECUTABLE ${KESTRAWL_PYTHON})
  set(PYBIND11_FINDPYTHON ON)
  find_package(Python 3.9 COMPONENTS Interpreter Development.Module QUIET)
  if(Python_FOUND)
    find_package(pybind11 2.10 CONFIG QUIET)
    set(kestrawl_numpy_missing 0)
    if(NOT KESTRAWL_PYTHON_WHEEL)
      execute_process(COMMAND ${KESTRAWL_PYTHON} -c "import numpy" RESULT_VARIABLE kestrawl_numpy_missing
                      OUTPUT_QUIET ERROR_QUIET)
    endif()
    if(NOT pybind11_FOUND)
      set(kestrawl_python_missing "no pybind11 2.10 or later (pybind11-dev)")
    elseif(NOT kestrawl_numpy_missing EQUAL 0)
      set(kestrawl_python_missing "${KESTRAWL_PYTHON} has no numpy (python3-numpy)")
    else()
      set(KESTRAWL_PYTHON_FOUND ON)
    endif()
  else()
    set(kestrawl_python_missing "no headers for ${KESTRAWL_PYTHON} (python3-dev)")
  endif()
endif()
option(KESTRAWL_BUILD_PYTHON "Build the kestrawl_vad Python package for KESTRAWL_PYTHON" ${KESTRAWL_PYTHON_FOUND})
if(KESTRAWL_PYTHON_FOUND AND NOT KESTRAWL_BUILD_PYTHON)
  set(kestrawl_python_off "KESTRAWL_BUILD_PYTHON is OFF")
endif()
if(KESTRAWL_BUILD_PYTHON AND KESTRAWL_SANITIZE)
  message(FATAL_ERROR "KESTRAWL_BUILD_PYTHON does not go with KESTRAWL_SANITIZE: the module would need the "
                      "sanitizer's runtime preloaded into ${KESTRAWL_PYTHON}")
elseif(KESTRAWL_BUILD_PYTHON AND NOT KESTRAWL_PYTHON_FOUND)
  message(FATAL_ERROR "KESTRAWL_BUILD_PYTHON needs ${KESTRAWL_PYTHON} with numpy and its headers "
                      "(python3-dev, python3-numpy) and pybind11 2.10 or later (pybind11-dev)")
endif()
if(KESTRAWL_BUILD_PYTHON)
  message(STATUS "kestrawl_vad Python package: built for ${KESTRAWL_PYTHON} (Python ${Python_VERSION})")
else()
  message(STATUS "kestrawl_vad Python package: not built (${kestrawl_python_missing}${kestrawl_python_off})")
endif()
