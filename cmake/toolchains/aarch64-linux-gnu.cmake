# Cross build for 64-bit ARM Linux (aarch64) on a Debian amd64 machine, with Debian's cross
# compiler and the arm64 libraries of its multiarch (scripts/setup --arch arm64 installs both):
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# Programs the build runs (the tests, the man page from --help, gtest's test discovery) run under
# qemu-user. The compiler's own sysroot (/usr/aarch64-linux-gnu: libc, libstdc++) and the
# multiarch folders (/usr/lib/aarch64-linux-gnu, /usr/include/aarch64-linux-gnu) hold what is
# linked; a host building against a sysroot of its own adds it to CMAKE_FIND_ROOT_PATH.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)
# nm and objdump for the kernel-object checks: the cross binutils read aarch64 objects.
set(CMAKE_NM aarch64-linux-gnu-nm CACHE FILEPATH "nm for aarch64 objects")
set(CMAKE_OBJDUMP aarch64-linux-gnu-objdump CACHE FILEPATH "objdump for aarch64 objects")
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "strip for aarch64 objects")
set(CMAKE_OBJCOPY aarch64-linux-gnu-objcopy CACHE FILEPATH "objcopy for aarch64 objects")
set(CMAKE_READELF aarch64-linux-gnu-readelf CACHE FILEPATH "readelf for aarch64 objects")

# qemu-user runs what the build runs. The program's loader is the machine's arm64 one
# (/lib/ld-linux-aarch64.so.1 of libc6:arm64), which finds the arm64 libraries through the
# machine's loader cache: a loader from one glibc build with the libc of another, as
# `-L /usr/aarch64-linux-gnu` gives (the cross compiler's loader, Debian's arm64 libc), hangs
# in pthread_create. -L names a folder that holds only proc/cpuinfo describing an ARMv8 core
# with NEON: qemu 7.2 hands a program the host's own /proc/cpuinfo, and ONNX Runtime's CPU
# detection, which runs when its library loads, dereferences a null pointer on an x86 one (qemu
# 8.1 and later describe the emulated CPU there themselves). Every other path falls through to
# the machine's own files.
find_program(KESTRAWL_QEMU_AARCH64 qemu-aarch64)
if(KESTRAWL_QEMU_AARCH64 AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(_kestrawl_qemu_root ${CMAKE_BINARY_DIR}/qemu-aarch64-root)
  if(NOT EXISTS ${_kestrawl_qemu_root}/proc/cpuinfo)
    file(MAKE_DIRECTORY ${_kestrawl_qemu_root}/proc)
    set(_kestrawl_cpuinfo "")
    foreach(_kestrawl_cpu RANGE 1)
      string(APPEND _kestrawl_cpuinfo "processor\t: ${_kestrawl_cpu}\nBogoMIPS\t: 108.00\n"
             "Features\t: fp asimd evtstrm crc32 cpuid\nCPU implementer\t: 0x41\nCPU architecture: 8\n"
             "CPU variant\t: 0x0\nCPU part\t: 0xd08\nCPU revision\t: 3\n\n")
    endforeach()
    file(WRITE ${_kestrawl_qemu_root}/proc/cpuinfo "${_kestrawl_cpuinfo}")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRAWL_QEMU_AARCH64} -L ${_kestrawl_qemu_root})
endif()

# Headers, libraries and packages from the target's folders only; programs (protoc, pkg-config)
# from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the arm64 .pc files only (and none of the host's).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
