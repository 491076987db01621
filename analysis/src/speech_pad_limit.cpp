/*
 * Solves frame + 2 × padding < limit in whole samples at 16000 and 8000 Hz, and answers the
 * smaller result in whole milliseconds.
 */
#include "speech_pad_limit.h"

#include <algorithm>

namespace kestrawl::tools {

int largestSpeechPadMs(double maxSpeechSeconds, int frameSize) {
  int largest = 0;
  for (const int rate : {16000, 8000}) {
    const auto frame = static_cast<long long>(frameSize) * rate / 16000;
    // The 1 keeps the limit strictly larger: 1 s with a frame of 512 leaves 15487 samples at 16
    // kHz, at 32 per ms 483 ms.
    const auto room = static_cast<long long>(maxSpeechSeconds * rate) - frame - 1;
    const long long perMs = 2LL * (rate / 1000);
    const int pad = room > 0 ? static_cast<int>(room / perMs) : 0;
    largest = rate == 16000 ? pad : std::min(largest, pad);
  }
  return largest;
}

}  // namespace kestrawl::tools
