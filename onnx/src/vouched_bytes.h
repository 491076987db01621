// Model bytes whose SHA-256 the build recorded beside them, so that recognising them costs no hash.
//
// Why: a load recognises the released networks by the SHA-256 of their bytes (known_networks.h),
// and for the 2.3 MB a node loads from its library's read-only data that is a millisecond of
// every process's start. Those bytes are fixed when the library is linked: the build hashes the
// file it embeds and writes the digest into an ELF note of the same object (plugin/model/
// embedded_model.S), with the place of the bytes relative to the note.
//
// Main idea: vouchedSha256(bytes) finds the loaded object whose read-only segments hold `bytes`
// (dl_iterate_phdr), and in its notes one of type kVouchedNoteType named "Kestrawl" whose bytes
// are exactly these (same address, same size); it answers that note's digest. Anything else, a
// copy of the same bytes included, or bytes in a writable segment, has no vouched digest and is
// hashed. The note can only lie if the build does, and the tests hold it to the bytes' real hash.
//
// Threads: [any thread].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrawl::extensions::onnx {

// The note: name "Kestrawl", type kVouchedNoteType, and as its description the byte offset from
// the description's own first byte to the model's (a signed 64-bit integer), the model's size (an
// unsigned 64-bit integer) and its SHA-256 as 64 lower-case hex digits.
inline constexpr std::uint32_t kVouchedNoteType = 0x4b56;

// The lower-case hex SHA-256 the build recorded for exactly `bytes`, or nothing.
std::optional<std::string> vouchedSha256(std::string_view bytes);

}  // namespace kestrawl::extensions::onnx
