// The largest padding (--speech-pad-ms) the node's segment limit leaves room for.
//
// The node's speechPadMs widens the segment limit's cut: the limit (maxSpeechDurationS) must hold
// a frame and twice the padding, at the analysis rate. With the analysis rate chosen by the
// input's rate either rate may run, so the answer is the smaller of both rates' rooms: a padding
// it allows holds for every input. kestrawl-vad checks --speech-pad-ms against it, the server its
// speech_pad_ms. Threads: [any thread].
#pragma once

namespace kestrawl::tools {

// Milliseconds; 0 when the limit holds no more than a frame.
int largestSpeechPadMs(double maxSpeechSeconds, int frameSize);

}  // namespace kestrawl::tools
