#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) in build-fuzz and runs each for SECONDS
# (default 30) on a scratch copy of its seed corpus. Prints the executions per target and exits
# non-zero when a target found a crash, a leak, a timeout or an out-of-memory; the reproducer is
# left in the scratch directory (its path is printed).
#
#   fuzz/run.sh [SECONDS]        FUZZ_JOBS=N runs N targets at once (default 1)
#                                FUZZ_WORKERS=N runs each target in N processes at once (libFuzzer's
#                                -jobs and -workers); default 1 for runs under two minutes (CI's
#                                short stage), 4 for longer ones (make fuzz). Some classes of input
#                                (a stream header that makes the decoder run away) are found within
#                                minutes only with several workers.
#
# Seeds: fuzz_model_bytes starts from plugin/model/silero_vad_v5.onnx, plugin/model/silero_vad_v6.onnx and
# cuts of the v5 model, made here at run time so that no copy of the 2.3 MB model is committed;
# the other targets start from fuzz/corpus/<target>/ (small files, committed) plus, for the audio
# reader, the test fixtures' WAV files.
set -euo pipefail

SECONDS_PER_TARGET="${1:-30}"
if (( SECONDS_PER_TARGET >= 120 )); then WORKERS="${FUZZ_WORKERS:-4}"; else WORKERS="${FUZZ_WORKERS:-1}"; fi
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ROOT}/build-fuzz"
SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/kestrawl-fuzz.XXXXXX")"

cmake -S "${ROOT}" -B "${BUILD}" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKESTRAWL_BUILD_FUZZ=ON -DKESTRAWL_SANITIZE=address,undefined -DKESTRAWL_BUILD_TESTS=OFF \
  -DKESTRAWL_BUILD_BENCH=OFF >"${SCRATCH}/configure.log" 2>&1 || { cat "${SCRATCH}/configure.log"; exit 2; }

TARGETS=(fuzz_silero_graph fuzz_model_bytes fuzz_node_values fuzz_audio_reader fuzz_server_parsers)
cmake --build "${BUILD}" --target "${TARGETS[@]}" >"${SCRATCH}/build.log" 2>&1 || { tail -50 "${SCRATCH}/build.log"; exit 2; }

seed() {
  local target="$1" dir="${SCRATCH}/${target}/corpus"
  mkdir -p "${dir}"
  if [[ -d "${ROOT}/fuzz/corpus/${target}" ]]; then cp "${ROOT}/fuzz/corpus/${target}/"* "${dir}/" 2>/dev/null || true; fi
  case "${target}" in
    fuzz_model_bytes)
      local v5="${ROOT}/plugin/model/silero_vad_v5.onnx"
      local size; size=$(stat -c %s "${v5}")
      cp "${v5}" "${dir}/v5.onnx"
      cp "${ROOT}/plugin/model/silero_vad_v6.onnx" "${dir}/v6.onnx"
      head -c $((size / 2)) "${v5}" >"${dir}/v5-half.onnx"
      head -c 4096 "${v5}" >"${dir}/v5-head.onnx"
      # One byte changed in the graph's header region, where names and shapes live.
      cp "${v5}" "${dir}/v5-flip.onnx"
      printf '\xff' | dd of="${dir}/v5-flip.onnx" bs=1 seek=200 conv=notrunc status=none
      ;;
    fuzz_audio_reader)
      # Mode byte 0x00: the file by name. Real WAVs give the header parsers something to bite.
      for wav in "${ROOT}"/tests/data/*.wav; do
        { printf '\x00'; head -c 65536 "${wav}"; } >"${dir}/$(basename "${wav}" .wav).in"
        { printf '\x01'; head -c 65536 "${wav}"; } >"${dir}/$(basename "${wav}" .wav)-stdin.in"
      done
      ;;
  esac
}

status=0
declare -A EXECS RESULT
run_target() {
  local target="$1" work="${SCRATCH}/${target}"
  seed "${target}"
  mkdir -p "${work}/artifacts" "${work}/cwd"
  local max_len=() parallel=()
  [[ "${target}" == fuzz_model_bytes ]] && max_len=(-max_len=3000000)
  # Each job runs for the whole time; its log is fuzz-<n>.log in the working directory.
  (( WORKERS > 1 )) && parallel=(-jobs="${WORKERS}" -workers="${WORKERS}")
  # An empty working directory: relative paths a fuzzer builds name nothing. UBSan halts on its
  # first report, so that the report is a finding with a reproducer rather than a line in the log.
  (cd "${work}/cwd" && ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    LSAN_OPTIONS="suppressions=${ROOT}/fuzz/lsan.supp:print_suppressions=0" \
    "${BUILD}/bin/${target}" "${work}/corpus" -max_total_time="${SECONDS_PER_TARGET}" -rss_limit_mb=4096 \
      -timeout=60 -print_final_stats=1 -artifact_prefix="${work}/artifacts/" "${max_len[@]}" "${parallel[@]}" \
      >"${work}/log" 2>&1) && echo 0 >"${work}/rc" || echo $? >"${work}/rc"
}

JOBS="${FUZZ_JOBS:-1}"
running=0
for target in "${TARGETS[@]}"; do
  run_target "${target}" &
  running=$((running + 1))
  if (( running >= JOBS )); then wait -n || true; running=$((running - 1)); fi
done
wait || true

# The target's log, and with several workers each job's.
logs() {
  cat "$1/log"
  local job
  for job in "$1"/cwd/fuzz-*.log; do [[ -f "${job}" ]] && cat "${job}"; done
  return 0
}

for target in "${TARGETS[@]}"; do
  work="${SCRATCH}/${target}"
  execs=$(logs "${work}" | { grep -o 'stat::number_of_executed_units: *[0-9]*' || true; } |
    awk '{ total += $NF } END { print (NR ? total : "?") }')
  rc=$(cat "${work}/rc")
  artifacts=$(ls "${work}/artifacts" 2>/dev/null | tr '\n' ' ')
  if [[ "${rc}" != 0 || -n "${artifacts}" ]]; then
    status=1
    echo "${target}: FOUND (exit ${rc}) after ${execs} executions: ${artifacts:-no artifact}"
    logs "${work}" | grep -m1 -E 'ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer|libFuzzer)|runtime error:|fuzz_[a-z_]+: ' || true
    echo "  log: ${work}/log; reproducer(s): ${work}/artifacts/"
  else
    echo "${target}: ${execs} executions in ${SECONDS_PER_TARGET} s (${WORKERS} worker(s)), nothing found"
  fi
done
echo "scratch: ${SCRATCH}"
exit "${status}"
