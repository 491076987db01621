#!/usr/bin/env bash
# pip install of the source tree into a fresh virtual environment, offline (--no-index), as a user
# types it (with pip's build isolation, which hides the interpreter's packages from the build), and
# the package used from there with nothing else in the environment: the wheel carries its
# libraries and networks. Usage: venv_install.sh PYTHON SOURCE_DIR WORK_DIR
set -euo pipefail
python=$1 source=$2 work=$3
rm -rf "$work/venv"
mkdir -p "$work"
"$python" -m venv --system-site-packages "$work/venv"
KESTRAWL_WHEEL_BUILD_DIR="$work/build" "$work/venv/bin/pip" install -q --no-index --disable-pip-version-check \
  "$source"
cd "$work"
env -i PYTHONDONTWRITEBYTECODE=1 "$work/venv/bin/python" - "$source" <<'PY'
import pathlib, sys
import kestrawl_vad as kv
source = pathlib.Path(sys.argv[1])
package = pathlib.Path(kv.__file__).parent
assert package.is_relative_to(pathlib.Path(sys.prefix)), package
assert kv._native.library_dir() == str(package / "lib"), kv._native.library_dir()
sample = source / "tests" / "data" / "speech_16k.wav"
entry = kv.analyze_file(str(sample), model="v6")
assert entry["segments"] and entry["model"] == "v6" and entry["modelFile"].startswith(str(package)), entry
stamps = kv.get_speech_timestamps(kv.read_audio(sample), 16000)
assert stamps, stamps
print("venv:", package, len(stamps), "segments")
PY
# The wheel's command: the corpus runner on one file, one local worker.
rm -rf "$work/corpus"
env -i PATH=/usr/bin:/bin PYTHONDONTWRITEBYTECODE=1 "$work/venv/bin/kestrawl-vad-corpus" --local 1 -q \
  --out "$work/corpus" --root "$source/tests/data" "$source/tests/data/speech_16k.wav"
grep -q '"event":"speechStarted"' "$work/corpus/speech_16k.wav.jsonl"
echo "venv: kestrawl-vad-corpus wrote $(wc -l < "$work/corpus/speech_16k.wav.jsonl") jsonl lines"
