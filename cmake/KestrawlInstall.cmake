# Installation, the CMake package, the pkg-config files and the Debian package.
#
# Layout under the prefix: bin/kestrawl-vad; lib/ the host libraries, the extension and, when the
# build provisioned it, ONNX Runtime; include/kestrawl/...; lib/cmake/KestrawlSileroVAD/;
# lib/pkgconfig/; share/doc/kestrawl-silero-vad/ (licences); share/kestrawl-silero-vad/models/
# (the v5 and v6 networks with their licence) and .../samples/ (the demo recording). Every RPATH
# is $ORIGIN-relative, so an installed tree runs from wherever it is, without LD_LIBRARY_PATH and
# without the build tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KESTRAWL_LIBDIR lib)
set(KESTRAWL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrawl-silero-vad)
set(KESTRAWL_DATADIR ${CMAKE_INSTALL_DATAROOTDIR}/kestrawl-silero-vad)
set(KESTRAWL_CMAKEDIR ${KESTRAWL_LIBDIR}/cmake/KestrawlSileroVAD)

set_target_properties(KestrawlSDK KestrawlOnnx KestrawlOnnxGraph PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "$ORIGIN")
set_target_properties(KestrawlSileroVAD PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS KestrawlSDK KestrawlOnnx EXPORT KestrawlSileroVADTargets
        LIBRARY DESTINATION ${KESTRAWL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS KestrawlSileroVAD LIBRARY DESTINATION ${KESTRAWL_LIBDIR} COMPONENT runtime)
# KestrawlOnnx opens it by its soname, beside itself: no link line names it.
install(TARGETS KestrawlOnnxGraph LIBRARY DESTINATION ${KESTRAWL_LIBDIR} COMPONENT runtime NAMELINK_SKIP)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sdk/include/ ${PROJECT_SOURCE_DIR}/onnx/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/plugin/extension/silero_vad_extension.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrawl/extensions/silerovad COMPONENT development)

if(TARGET kestrawl-vad)
  set_target_properties(kestrawl-vad PROPERTIES INSTALL_RPATH "$ORIGIN/../${KESTRAWL_LIBDIR}")
  install(TARGETS kestrawl-vad RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  # The program opens it by name beside its libraries when it draws a PNG: no link line names it.
  install(TARGETS KestrawlPngRenderer LIBRARY DESTINATION ${KESTRAWL_LIBDIR} COMPONENT runtime NAMELINK_SKIP)
  # Made from --help when the program is linked (cli/CMakeLists.txt).
  install(FILES ${PROJECT_BINARY_DIR}/share/man/man1/kestrawl-vad.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT runtime)
endif()

# ONNX Runtime goes with the package only when the build provisioned it; an installed one is the
# system's business.
if(KESTRAWL_ORT_PROVISIONED)
  install(FILES ${KESTRAWL_ORT_PROVISIONED_DIR}/lib/libonnxruntime.so.1
          DESTINATION ${KESTRAWL_LIBDIR} COMPONENT runtime)
  install(FILES ${KESTRAWL_ORT_PROVISIONED_DIR}/LICENSE
          DESTINATION ${KESTRAWL_DOCDIR} RENAME LICENSE.onnxruntime COMPONENT runtime)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/plugin/model/LICENSE.silero-vad
        DESTINATION ${KESTRAWL_DOCDIR} COMPONENT runtime)
install(FILES ${KESTRAWL_MODEL_V5} ${KESTRAWL_MODEL_V6} ${PROJECT_SOURCE_DIR}/plugin/model/LICENSE.silero-vad
        DESTINATION ${KESTRAWL_DATADIR}/models COMPONENT runtime)
if(EXISTS ${PROJECT_SOURCE_DIR}/samples/meeting_48k.wav)
  install(FILES ${PROJECT_SOURCE_DIR}/samples/meeting_48k.wav DESTINATION ${KESTRAWL_DATADIR}/samples
          COMPONENT runtime)
endif()

# The CMake package: imported targets for the host libraries, and the extension's location.
install(EXPORT KestrawlSileroVADTargets NAMESPACE KestrawlSileroVAD:: DESTINATION ${KESTRAWL_CMAKEDIR}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/templates/KestrawlSileroVADConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KestrawlSileroVADConfig.cmake INSTALL_DESTINATION ${KESTRAWL_CMAKEDIR}
  PATH_VARS KESTRAWL_LIBDIR KESTRAWL_DATADIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KestrawlSileroVADConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KestrawlSileroVADConfig.cmake
              ${PROJECT_BINARY_DIR}/KestrawlSileroVADConfigVersion.cmake
        DESTINATION ${KESTRAWL_CMAKEDIR} COMPONENT development)

# pkg-config for the host libraries.
configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/kestrawl-sdk.pc.in ${PROJECT_BINARY_DIR}/kestrawl-sdk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrawl-sdk.pc DESTINATION ${KESTRAWL_LIBDIR}/pkgconfig COMPONENT development)

# The Debian package: one package with everything under /opt/kestrawl-silero-vad, so that the
# bundled ONNX Runtime never meets a system one, and the link /usr/bin/kestrawl-vad, which puts the
# tool on PATH (added to the staged files only: `cmake --install` writes nothing outside its prefix).
# The ELF files go in stripped; CPack moves their debug info into kestrawl-silero-vad-dbgsym (a
# .ddeb, files under /usr/lib/debug/.build-id/ where gdb looks), leaving a .gnu_debuglink behind.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrawl-silero-vad)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The KestrawlSileroVAD developers")
set(CPACK_PACKAGE_CONTACT "KestrawlSileroVAD developers <kestrawl-silero-vad@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Streaming Silero voice activity detection for KestrawlSDK hosts")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/kestrawl-silero-vad)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libsoxr0, libsndfile1, libfftw3-single3, libonnx1, libprotobuf32, libnettle8, librsvg2-2, libcairo2, libglib2.0-0")
# The Python module is built for one interpreter's ABI: the one the build ran for; the corpus
# runner (kestrawl-vad-corpus) needs Dask's distributed and tqdm besides numpy.
if(KESTRAWL_BUILD_PYTHON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
      "python3 (>= ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}), python3 (<< ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}.99), python3-numpy, python3-distributed, python3-tqdm")
  # The byte code Python writes beside the package's modules goes before the modules do.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/debian-prerm.in ${PROJECT_BINARY_DIR}/debian/prerm @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/prerm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# A cross build's package is for its target (CPack would ask dpkg for the machine's own
# architecture), and its debug info is split by the target's binutils.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
  set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
endif()
# The debug-info step strips what it finds unstripped; stripping earlier would leave it nothing.
set(CPACK_STRIP_FILES OFF)
if(TARGET kestrawl-vad)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/DebianPackageLinks.cmake.in
                 ${PROJECT_BINARY_DIR}/DebianPackageLinks.cmake @ONLY)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/DebianPackageLinks.cmake)
endif()
include(CPack)
