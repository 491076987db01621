// Facts about the committed fixtures that several test programs check against.
#pragma once

namespace kestrawl::testing {

// tests/data/speech_16k.wav: 1 s of quiet, one sentence, 1 s of quiet (16 kHz, mono, 87040
// samples). With the embedded network, 512-sample frames and the default parameters it yields one
// segment, at these 16 kHz sample indices.
inline constexpr int kSpeechFixtureStart = 16896;
inline constexpr int kSpeechFixtureEnd = 66048;

}  // namespace kestrawl::testing
