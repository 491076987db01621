# Builds the .deb and its -dbgsym .ddeb with CPack and meets them the way a user does:
# - `dpkg -i` of both into a throwaway root: dpkg --root with a database of its own, whose status
#   holds the packages named in Depends as this machine has them installed, so that dpkg checks the
#   Depends for real. The machine's own database is only read (dpkg-query).
# - every ELF file in the package: no debug sections and no symbol table, every RUNPATH entry
#   $ORIGIN-relative, every library it needs either shipped beside it or owned by a package that
#   Depends names; each file built here has its debug info in the .ddeb under its build id.
# - kestrawl-vad found through PATH in that root (the /usr/bin link), with nothing else in its
#   environment: --version, then the sample with the embedded network and with both model files.
# - the Python package and kestrawl-vad-corpus (the /usr/bin link) run from that root, leaving
#   byte code beside the modules; purging both packages leaves none of their files behind, that
#   byte code included (the prerm script removes it).
#
# Expects BUILD, VERSION, WORK, and MODEL_V5 and MODEL_V6, the network files the package ships.
# A cross build also gives EMULATOR ("|"-separated), what runs its programs, READELF, its
# readelf, and ARCHITECTURE, the package's: the loader of that architecture, under the emulator,
# then stands in for ldd, and the programs run under the emulator.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" emulator "${EMULATOR}")
if(NOT READELF)
  set(READELF readelf)
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(run)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "OUTPUT" "COMMAND")
  execute_process(COMMAND ${arg_COMMAND} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(JOIN arg_COMMAND " " line)
    message(FATAL_ERROR "${line}: failed (${rc}):\n${out}${err}")
  endif()
  if(arg_OUTPUT)
    set(${arg_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

run(COMMAND ${CMAKE_CPACK_COMMAND} -G DEB -B ${WORK} --config ${BUILD}/CPackConfig.cmake)
file(GLOB deb ${WORK}/kestrawl-silero-vad_${VERSION}_*.deb)
file(GLOB ddeb ${WORK}/kestrawl-silero-vad-dbgsym_${VERSION}_*.ddeb)
list(LENGTH deb debs)
list(LENGTH ddeb ddebs)
if(NOT debs EQUAL 1 OR NOT ddebs EQUAL 1)
  message(FATAL_ERROR "expected one kestrawl-silero-vad_${VERSION} .deb and one -dbgsym .ddeb in ${WORK}, "
                      "found: ${deb} ${ddeb}")
endif()

# The contents list.
set(prefix opt/kestrawl-silero-vad)
run(COMMAND dpkg-deb -c ${deb} OUTPUT contents)
foreach(expected bin/kestrawl-vad lib/libKestrawlSDK.so.0 lib/libKestrawlOnnx.so.0 lib/libKestrawlOnnxGraph.so.0
                 lib/libKestrawlSileroVAD.so lib/libKestrawlPngRenderer.so
                 include/kestrawl/any.h include/kestrawl/extensions/onnx/model_instance.h
                 lib/cmake/KestrawlSileroVAD/KestrawlSileroVADConfig.cmake lib/pkgconfig/kestrawl-sdk.pc
                 share/doc/kestrawl-silero-vad/LICENSE share/doc/kestrawl-silero-vad/LICENSE.silero-vad
                 share/kestrawl-silero-vad/models/silero_vad_v5.onnx share/kestrawl-silero-vad/models/silero_vad_v6.onnx
                 share/kestrawl-silero-vad/models/LICENSE.silero-vad share/kestrawl-silero-vad/samples/meeting_48k.wav)
  string(FIND "${contents}" " ./${prefix}/${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package lacks ${expected}:\n${contents}")
  endif()
endforeach()
run(COMMAND dpkg-deb -f ${deb} Version Architecture Installed-Size Depends OUTPUT fields)
foreach(field Version Architecture Installed-Size Depends)
  if(NOT fields MATCHES "(^|\n)${field}: ([^\n]*)")
    message(FATAL_ERROR "the package's control fields lack ${field}:\n${fields}")
  endif()
  set(field_${field} ${CMAKE_MATCH_2})
endforeach()
set(version ${field_Version})
set(architecture ${field_Architecture})
set(installed_kib ${field_Installed-Size})
set(depends ${field_Depends})
if(NOT version STREQUAL VERSION)
  message(FATAL_ERROR "package version ${version}, want ${VERSION}")
endif()
if(NOT ARCHITECTURE)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT architecture STREQUAL ARCHITECTURE)
  message(FATAL_ERROR "package architecture ${architecture}, want ${ARCHITECTURE}")
endif()
message(STATUS "Installed-Size: ${installed_kib} KiB")

# The throwaway root. Its status lists the Depends' packages as installed here: a name this
# machine does not have installed cannot be what the build linked against.
string(REGEX REPLACE "\\([^)]*\\)" "" names "${depends}")
string(REGEX REPLACE "[ \t]" "" names "${names}")
string(REGEX REPLACE "[,|]" ";" dependencies "${names}")
# Each name as installed for the package's architecture (name:arch), or for all: on a machine
# with a second dpkg architecture (a cross build's libraries) a bare name can mean two packages.
set(qualified "")
foreach(name IN LISTS dependencies)
  execute_process(COMMAND dpkg-query -W --showformat=\${Architecture}\n ${name} OUTPUT_VARIABLE archs ERROR_QUIET)
  string(REGEX REPLACE "\n$" "" archs "${archs}")
  string(REPLACE "\n" ";" archs "${archs}")
  if(architecture IN_LIST archs)
    list(APPEND qualified ${name}:${architecture})
  elseif("all" IN_LIST archs)
    list(APPEND qualified ${name})
  else()
    message(FATAL_ERROR "Depends names ${name}, which is not installed on this machine for ${architecture} "
                        "(installed for: ${archs})")
  endif()
endforeach()
set(root ${WORK}/root)
set(admin ${root}/var/lib/dpkg)
file(MAKE_DIRECTORY ${admin}/info ${admin}/updates ${admin}/triggers)
# The machine's dpkg architectures, so that the root takes a package for a second one.
if(EXISTS /var/lib/dpkg/arch)
  file(COPY_FILE /var/lib/dpkg/arch ${admin}/arch)
endif()
execute_process(COMMAND dpkg-query -s ${qualified} OUTPUT_VARIABLE status ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Depends names packages that are not installed on this machine:\n${err}")
endif()
file(WRITE ${admin}/status "${status}")
run(COMMAND dpkg-query -W --showformat=\${binary:Package}\n ${qualified} OUTPUT installed)
string(REGEX REPLACE "\n$" "" installed "${installed}")
string(REPLACE "\n" ";" installed "${installed}")
foreach(package IN LISTS installed)
  file(TOUCH ${admin}/info/${package}.list)
endforeach()
# dpkg looks for ldconfig and start-stop-daemon on PATH, which for a user other than root may
# lack the sbin folders. --force-not-root lets a user other than root install into the root;
# --force-script-chrootless runs the maintainer scripts here with DPKG_ROOT set, since the root
# holds no shell to run them in.
set(dpkg env PATH=$ENV{PATH}:/usr/sbin:/sbin dpkg --root=${root} --log=${WORK}/dpkg.log --force-not-root
    --force-script-chrootless)
run(COMMAND ${dpkg} -i ${deb} ${ddeb})

# The ELF files.
set(installed_prefix ${root}/${prefix})
file(GLOB_RECURSE files LIST_DIRECTORIES false ${installed_prefix}/*)
if(emulator)
  # The target's loader lists what a file needs as ldd does, under the emulator.
  set(LDD ${emulator} /lib/ld-linux-aarch64.so.1 --list)
else()
  find_program(LDD ldd REQUIRED)
endif()
file(REAL_PATH ${root} real_root)
set(elves "")
foreach(path IN LISTS files)
  if(IS_SYMLINK ${path})
    continue()
  endif()
  file(READ ${path} magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    list(APPEND elves ${path})
  endif()
endforeach()
list(LENGTH elves count)
if(count LESS 4)
  message(FATAL_ERROR "expected kestrawl-vad and three libraries of ours, found the ELF files: ${elves}")
endif()
set(owners "")
foreach(path IN LISTS elves)
  file(RELATIVE_PATH name ${installed_prefix} ${path})
  run(COMMAND ${READELF} -W -S -d -n ${path} OUTPUT elf)
  if(elf MATCHES "\\] (\\.debug_[a-z_]+|\\.symtab) ")
    message(FATAL_ERROR "${name} is not stripped: it has a ${CMAKE_MATCH_1} section")
  endif()
  string(REGEX MATCHALL "Library r(un)?path: \\[[^]]*\\]" paths "${elf}")
  foreach(entry IN LISTS paths)
    string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" entry "${entry}")
    string(REPLACE ":" ";" entry "${entry}")
    foreach(dir IN LISTS entry)
      if(NOT dir MATCHES "^\\$ORIGIN(/|$)")
        message(FATAL_ERROR "${name} has the RPATH entry ${dir}: the package would not run where it is unpacked")
      endif()
    endforeach()
  endforeach()

  # Each library it needs: shipped beside it, or owned by a package in Depends.
  string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${elf}")
  run(COMMAND env -i ${LDD} ${path} OUTPUT resolved)
  foreach(library IN LISTS needed)
    string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${library}")
    string(REGEX REPLACE "([.+])" "\\\\\\1" pattern "${library}")
    if(NOT resolved MATCHES "(^|\n)[ \t]*(${pattern} => )?(([^ \n]*/)?${pattern}) \\(")
      message(FATAL_ERROR "${name} needs ${library}, which the loader does not find:\n${resolved}")
    endif()
    set(found ${CMAKE_MATCH_3})
    string(FIND "${found}" "${root}/" inside)
    string(FIND "${found}" "${real_root}/" inside_real)
    if(inside EQUAL 0 OR inside_real EQUAL 0)
      continue()
    endif()
    # On a merged /usr the loader and dpkg may name the same file with and without /usr.
    string(REGEX REPLACE "^/usr/" "/" alias "${found}")
    if(alias STREQUAL found)
      set(alias /usr${found})
    endif()
    execute_process(COMMAND dpkg-query -S ${found} ${alias} OUTPUT_VARIABLE owner ERROR_QUIET)
    string(REGEX MATCH "(^|\n)([^:\n ]+)(:[a-z0-9]+)?: /" owner "${owner}")
    set(owner ${CMAKE_MATCH_2})
    if(NOT owner)
      message(FATAL_ERROR "${name} needs ${library} (${found}), which no installed package owns")
    endif()
    if(NOT owner IN_LIST dependencies)
      message(FATAL_ERROR "${name} needs ${library} from the package ${owner}, which Depends lacks: ${depends}")
    endif()
    list(APPEND owners ${owner})
  endforeach()

  # Debug info: every file built here has it in the .ddeb, found by build id. The bundled ONNX
  # Runtime comes stripped and has none.
  if(name STREQUAL "lib/libonnxruntime.so.1")
    continue()
  endif()
  if(NOT elf MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${name} has no build id, so no debugger can find its debug info")
  endif()
  set(debug ${root}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
  if(NOT EXISTS ${debug} OR NOT elf MATCHES "\\] \\.gnu_debuglink ")
    message(FATAL_ERROR "${name}: no debug link, or no ${debug} from the -dbgsym package")
  endif()
  run(COMMAND ${READELF} -W -S ${debug} OUTPUT sections)
  if(NOT sections MATCHES "\\] \\.debug_info ")
    message(FATAL_ERROR "${debug}, the debug info of ${name}, has no .debug_info section")
  endif()
endforeach()
list(REMOVE_DUPLICATES owners)
foreach(dependency IN LISTS dependencies)
  if(NOT dependency IN_LIST owners)
    message(STATUS "note: no file in the package needs a library from ${dependency}, which Depends names")
  endif()
endforeach()

# The model files are the build's v5 and v6 networks.
set(models ${installed_prefix}/share/kestrawl-silero-vad/models)
foreach(v V5 V6)
  string(TOLOWER ${v} name)
  file(SHA256 ${MODEL_${v}} want)
  file(SHA256 ${models}/silero_vad_${name}.onnx got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "the package's silero_vad_${name}.onnx is not ${MODEL_${v}}")
  endif()
endforeach()

# kestrawl-vad through PATH.
set(link ${root}/usr/bin/kestrawl-vad)
if(NOT IS_SYMLINK ${link})
  message(FATAL_ERROR "the package installs no link /usr/bin/kestrawl-vad")
endif()
file(READ_SYMLINK ${link} target)
file(REAL_PATH ${link} real)
if(IS_ABSOLUTE ${target} OR NOT real STREQUAL "${installed_prefix}/bin/kestrawl-vad")
  message(FATAL_ERROR "/usr/bin/kestrawl-vad points at ${target}, want a relative link to /${prefix}/bin/kestrawl-vad")
endif()
# The man page where man looks, made from the program's --help.
set(manual ${root}/usr/share/man/man1/kestrawl-vad.1)
if(NOT IS_SYMLINK ${manual} OR NOT EXISTS ${manual})
  message(FATAL_ERROR "the package installs no man page /usr/share/man/man1/kestrawl-vad.1")
endif()
file(READ ${manual} page)
if(NOT page MATCHES "^\\.TH KESTRAWL-VAD 1" OR NOT page MATCHES "--write-speech" OR NOT page MATCHES "Exit codes:")
  message(FATAL_ERROR "the man page does not hold the program's help:\n${page}")
endif()
if(emulator)
  # The emulator takes a path: the one PATH gives, the link in the root's /usr/bin.
  set(vad env -i ${emulator} ${root}/usr/bin/kestrawl-vad)
else()
  set(vad env -i PATH=${root}/usr/bin kestrawl-vad)
endif()
run(COMMAND ${vad} --version OUTPUT out)
if(NOT out MATCHES "^kestrawl-vad ${VERSION}\n")
  message(FATAL_ERROR "kestrawl-vad --version through PATH says '${out}', want ${VERSION}")
endif()
set(sample ${installed_prefix}/share/kestrawl-silero-vad/samples/meeting_48k.wav)
# --model v6 finds the shipped network from the program found through the /usr/bin link.
foreach(model "" --model=${models}/silero_vad_v5.onnx --model=${models}/silero_vad_v6.onnx --model=v6)
  run(COMMAND ${vad} ${model} ${sample} OUTPUT out)
  string(REGEX MATCH "speech [^\n]*" summary "${out}")
  message(STATUS "kestrawl-vad ${model} on the sample: ${summary}")
  if(NOT summary MATCHES "in [1-9][0-9]* segments")
    message(FATAL_ERROR "kestrawl-vad ${model} found no speech in the sample:\n${out}")
  endif()
endforeach()
# A PNG is drawn by the renderer the program opens beside its libraries only then.
run(COMMAND ${vad} -q --plot ${WORK}/plot.png ${sample} OUTPUT out)
file(READ ${WORK}/plot.png magic LIMIT 8 HEX)
if(NOT magic STREQUAL "89504e470d0a1a0a")
  message(FATAL_ERROR "kestrawl-vad --plot plot.png from the package wrote no PNG (${magic})")
endif()

# The Python package (PYTHON: the interpreter it was built for, empty when it was not): the
# .pth file in dist-packages puts it on that interpreter's path; the root's dist-packages stands
# in for the machine's, as a site folder.
set(pth ${root}/usr/lib/python3/dist-packages/kestrawl-silero-vad.pth)
if(PYTHON)
  if(NOT EXISTS ${pth})
    message(FATAL_ERROR "the package installs no ${pth} for the Python package")
  endif()
  # Byte code is written, as a user's Python does: the purge below must take it away.
  run(COMMAND env -i ${PYTHON} -c "import site; site.addsitedir('${root}/usr/lib/python3/dist-packages'); \
import kestrawl_vad as kv; r = kv.analyze_file('${sample}', model='v6'); \
assert kv._native.library_dir() == '${installed_prefix}/lib', kv._native.library_dir(); \
print(len(r['segments']), kv.get_speech_timestamps(kv.read_audio('${sample}'))[0])" OUTPUT out)
  message(STATUS "kestrawl_vad from the package on the sample: ${out}")
  file(GLOB_RECURSE byte_code LIST_DIRECTORIES false ${installed_prefix}/*.pyc)
  if(NOT byte_code)
    message(FATAL_ERROR "importing kestrawl_vad from the package wrote no byte code to try the purge on")
  endif()
  set(corpus_link ${root}/usr/bin/kestrawl-vad-corpus)
  file(REAL_PATH ${corpus_link} real)
  if(NOT IS_SYMLINK ${corpus_link} OR NOT real STREQUAL "${installed_prefix}/bin/kestrawl-vad-corpus")
    message(FATAL_ERROR "the package installs no link /usr/bin/kestrawl-vad-corpus to /${prefix}/bin/kestrawl-vad-corpus")
  endif()
  # Through PATH; the root's dist-packages is not the interpreter's, so PYTHONPATH stands in for the .pth.
  run(COMMAND env -i PATH=${root}/usr/bin PYTHONPATH=${installed_prefix}/lib/python3/dist-packages
              kestrawl-vad-corpus --help OUTPUT out)
  if(NOT out MATCHES "usage: kestrawl-vad-corpus")
    message(FATAL_ERROR "kestrawl-vad-corpus --help through PATH says:\n${out}")
  endif()
endif()

# Removal.
run(COMMAND ${dpkg} --purge kestrawl-silero-vad-dbgsym kestrawl-silero-vad)
foreach(left ${root}/opt/kestrawl-silero-vad ${link} ${root}/usr/bin/kestrawl-vad-corpus ${root}/usr/lib/debug/.build-id
             ${pth})
  if(EXISTS ${left} OR IS_SYMLINK ${left})
    file(GLOB_RECURSE files ${left}/*)
    message(FATAL_ERROR "purging the packages left ${left} behind: ${files}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
