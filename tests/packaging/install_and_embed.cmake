# Installs the build into a temporary prefix, builds examples/embed-host against it through
# find_package, runs it on a fixture and checks its events. Then checks that both networks and the
# licences are installed, and runs the installed kestrawl-vad on the fixture with the embedded
# network and with each installed model file, with an empty environment, so that nothing but the
# installed tree's RPATHs can find its libraries.
#
# Expects BUILD, SOURCE, WORK, FIXTURE, and MODEL_V5 and MODEL_V6, the network files to install.
# A cross build also gives TOOLCHAIN, its CMake toolchain file, and EMULATOR ("|"-separated), what
# runs its programs: the tree is then installed as /opt/kestrawl-silero-vad of a sysroot, and the
# example, built with the toolchain, finds it there (CMAKE_FIND_ROOT_PATH), as a host that
# cross-compiles against a sysroot does.
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE ${WORK})
if(TOOLCHAIN)
  set(sysroot ${WORK}/sysroot)
  set(prefix ${sysroot}/opt/kestrawl-silero-vad)
  set(find -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_FIND_ROOT_PATH=${sysroot}
           -DCMAKE_PREFIX_PATH=/opt/kestrawl-silero-vad)
else()
  set(prefix ${WORK}/prefix)
  set(find -DCMAKE_PREFIX_PATH=${prefix})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/examples/embed-host -B ${WORK}/example -G Ninja ${find}
                        OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the example failed:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/example OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the example failed:\n${out}")
endif()
execute_process(COMMAND env -i ${emulator} ${WORK}/example/embed-host ${FIXTURE}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
message(STATUS "embed-host:\n${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "embed-host failed (${rc})")
endif()
# The main thread's line may come between the audio thread's two events.
if(NOT out MATCHES "speechStarted\n" OR NOT out MATCHES "speechEnded start=1[67][0-9][0-9][0-9] end=6[5-7][0-9][0-9][0-9]")
  message(FATAL_ERROR "embed-host did not report the fixture's sentence")
endif()
if(NOT out MATCHES "threshold 0.45, model ${prefix}/share/kestrawl-silero-vad/models/silero_vad_v5.onnx")
  message(FATAL_ERROR "embed-host did not change the threshold and the model")
endif()

set(models ${prefix}/share/kestrawl-silero-vad/models)
foreach(v V5 V6)
  string(TOLOWER ${v} name)
  file(SHA256 ${MODEL_${v}} want)
  if(NOT EXISTS ${models}/silero_vad_${name}.onnx)
    message(FATAL_ERROR "the install lacks share/kestrawl-silero-vad/models/silero_vad_${name}.onnx")
  endif()
  file(SHA256 ${models}/silero_vad_${name}.onnx got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "the installed silero_vad_${name}.onnx is not ${MODEL_${v}}")
  endif()
endforeach()
foreach(licence share/kestrawl-silero-vad/models/LICENSE.silero-vad share/doc/kestrawl-silero-vad/LICENSE.silero-vad
                share/doc/kestrawl-silero-vad/LICENSE)
  if(NOT EXISTS ${prefix}/${licence})
    message(FATAL_ERROR "the install lacks ${licence}")
  endif()
endforeach()

foreach(model "" --model=${models}/silero_vad_v5.onnx --model=${models}/silero_vad_v6.onnx --model=v6)
  execute_process(COMMAND env -i ${emulator} ${prefix}/bin/kestrawl-vad ${model} --format json ${FIXTURE}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "\"startSample\": *16896")
    message(FATAL_ERROR "the installed kestrawl-vad ${model} failed (${rc}):\n${out}${err}")
  endif()
  string(FIND "${out}" "\"modelFile\": \"${models}/silero_vad_v6.onnx\"" at)
  if(model STREQUAL "--model=v6" AND at EQUAL -1)
    message(FATAL_ERROR "the installed kestrawl-vad --model v6 did not run the installed network:\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
