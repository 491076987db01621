// The Silero VAD network stored in the library's read-only data: the bytes of an ONNX model,
// followed immediately by a 32-bit integer that holds their count. Both symbols are hidden: they
// belong to this library alone.
#pragma once

#include <cstdint>

extern "C" {
// The first byte of the embedded ONNX model.
extern const char kestrawlSileroVadModelData[];
// The number of bytes at kestrawlSileroVadModelData (2,327,524 for Silero VAD v5).
extern const std::int32_t kestrawlSileroVadModelSize;
}
