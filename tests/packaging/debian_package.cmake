# Builds the .deb with CPack, checks its contents list, unpacks it with dpkg -x and runs the
# unpacked kestrawl-vad on the bundled sample with an empty environment.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G DEB -B ${WORK} --config ${BUILD}/CPackConfig.cmake
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${out}")
endif()
file(GLOB debs ${WORK}/kestrawl-silero-vad_${VERSION}_*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one kestrawl-silero-vad_${VERSION} package in ${WORK}, found: ${debs}")
endif()
execute_process(COMMAND dpkg-deb -c ${debs} OUTPUT_VARIABLE contents RESULT_VARIABLE rc)
set(root ./opt/kestrawl-silero-vad)
foreach(expected bin/kestrawl-vad lib/libKestrawlSDK.so.0 lib/libKestrawlOnnx.so.0 lib/libKestrawlSileroVAD.so
                 include/kestrawl/any.h include/kestrawl/extensions/onnx/model_instance.h
                 lib/cmake/KestrawlSileroVAD/KestrawlSileroVADConfig.cmake lib/pkgconfig/kestrawl-sdk.pc
                 share/doc/kestrawl-silero-vad/LICENSE share/doc/kestrawl-silero-vad/LICENSE.silero-vad
                 share/kestrawl-silero-vad/models/silero_vad_v5.onnx share/kestrawl-silero-vad/samples/meeting_48k.wav)
  string(FIND "${contents}" "${root}/${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package lacks ${expected}:\n${contents}")
  endif()
endforeach()
execute_process(COMMAND dpkg-deb -f ${debs} Version OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT version STREQUAL VERSION)
  message(FATAL_ERROR "package version ${version}, want ${VERSION}")
endif()
execute_process(COMMAND dpkg-deb -x ${debs} ${WORK}/root RESULT_VARIABLE rc)
set(bin ${WORK}/root/opt/kestrawl-silero-vad/bin/kestrawl-vad)
execute_process(COMMAND env -i ${bin} --version OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT out MATCHES "kestrawl-vad ${VERSION}")
  message(FATAL_ERROR "--version says '${out}', want ${VERSION}")
endif()
execute_process(COMMAND env -i ${bin} ${WORK}/root/opt/kestrawl-silero-vad/share/kestrawl-silero-vad/samples/meeting_48k.wav
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
message(STATUS "${out}")
if(NOT rc EQUAL 0 OR NOT out MATCHES "segments")
  message(FATAL_ERROR "the unpacked kestrawl-vad failed (${rc}):\n${out}${err}")
endif()
file(REMOVE_RECURSE ${WORK})
