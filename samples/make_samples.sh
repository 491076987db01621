#!/usr/bin/env bash
# Regenerates samples/meeting_48k.wav, the demo recording of `make demo`: five utterances by
# different espeak-ng voices and speeds, pauses of 0.5 to 2 s between them, light pink noise
# under everything, 48 kHz mono 16-bit WAV. Needs espeak-ng and sox.
#
# The output is byte-for-byte repeatable for given espeak-ng and sox versions: sox runs with -R
# (a fixed noise seed) and without dither (-D).
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rate=48000
parts=()

# say NAME VOICE WORDS_PER_MINUTE TEXT
say() {
  espeak-ng -v "$2" -s "$3" -w "$work/$1.raw.wav" "$4"
  sox -R -D "$work/$1.raw.wav" -r "$rate" -c 1 -b 16 "$work/$1.wav"
  parts+=("$work/$1.wav")
}
# pause NAME SECONDS
pause() {
  sox -R -D -n -r "$rate" -c 1 -b 16 "$work/$1.wav" trim 0 "$2"
  parts+=("$work/$1.wav")
}

pause p0 0.8
say u1 en-us 170 "Good morning everyone, let's get started."
pause p1 1.2
say u2 en-gb+f3 155 "The release build passed all the tests last night."
pause p2 0.6
say u3 en-us+m3 195 "Great, what about the performance numbers?"
pause p3 2.0
say u4 en-gb-scotland 150 "They look fine, about twice as fast."
pause p4 0.9
say u5 en-us+f2 175 "Perfect. Let's ship it on Friday."
pause p5 0.8

sox -R -D "${parts[@]}" "$work/speech.wav"
length=$(soxi -D "$work/speech.wav")
sox -R -D -n -r "$rate" -c 1 -b 16 "$work/noise.wav" synth "$length" pinknoise vol 0.002
# -v 1 on both inputs: sox -m would otherwise halve each of them.
sox -R -D -m -v 1 "$work/speech.wav" -v 1 "$work/noise.wav" -r "$rate" -c 1 -b 16 meeting_48k.wav
soxi meeting_48k.wav
