/*
 * Looks up a recorded digest for bytes that lie in a loaded ELF object. dl_iterate_phdr calls
 * visit() for the loaded objects; the one whose unwritable segment holds the bytes has its notes
 * read by readNotes(). The Search struct carries the question in and the digest out.
 */
#include "vouched_bytes.h"

#include <elf.h>
#include <link.h>

#include <cstring>

namespace kestrawl::extensions::onnx {

namespace {

// The size, 9, includes the terminating zero, as n_namesz does in an ELF note.
constexpr char kNoteName[] = "Kestrawl";
constexpr std::size_t kDigestChars = 64;

struct Search {
  const char* data;
  std::size_t size;
  std::optional<std::string> digest;
};

// The digest in the notes of `from` .. `end` (aligned to `align` bytes) for the search's bytes, if
// one names them.
void readNotes(const char* from, const char* end, std::size_t align, Search& search) {
  // Rounds up to a power of two: 9 becomes 12 for an alignment of 4 and 16 for 8.
  const auto padded = [align](std::size_t n) { return (n + align - 1) & ~(align - 1); };
  while (static_cast<std::size_t>(end - from) >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) header;
    // Copied out, so the note needs no particular alignment in memory.
    std::memcpy(&header, from, sizeof header);
    const std::size_t left = static_cast<std::size_t>(end - from) - sizeof header;
    // The name is subtracted only once it is known to fit, so the remainder cannot wrap. A note
    // that overruns the range ends the walk.
    if (padded(header.n_namesz) > left || padded(header.n_descsz) > left - padded(header.n_namesz)) return;
    const char* name = from + sizeof header;
    const char* description = name + padded(header.n_namesz);
    const char* next = description + padded(header.n_descsz);
    if (header.n_type == kVouchedNoteType && header.n_namesz == sizeof kNoteName &&
        std::memcmp(name, kNoteName, sizeof kNoteName) == 0 &&
        header.n_descsz == 2 * sizeof(std::int64_t) + kDigestChars) {
      std::int64_t offset = 0;
      std::uint64_t size = 0;
      std::memcpy(&offset, description, sizeof offset);
      std::memcpy(&size, description + sizeof offset, sizeof size);
      // A negative offset works through unsigned wraparound: adding -4096 converted to unsigned
      // lands 4096 bytes before the description.
      const auto at = reinterpret_cast<std::uintptr_t>(description) + static_cast<std::uintptr_t>(offset);
      if (at == reinterpret_cast<std::uintptr_t>(search.data) && size == search.size) {
        search.digest = std::string(description + 2 * sizeof(std::int64_t), kDigestChars);
        return;
      }
    }
    from = next;
  }
}

// Returning 0 moves on to the next object, and any other value stops the iteration.
int visit(dl_phdr_info* info, std::size_t, void* context) {
  auto& search = *static_cast<Search*>(context);
  const auto address = reinterpret_cast<ElfW(Addr)>(search.data);
  // The bytes must lie whole in one segment of this object that nothing can write.
  bool inside = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const ElfW(Addr) begin = info->dlpi_addr + segment.p_vaddr;
    // Subtracting avoids an overflowing address + size. In a segment of 4096 bytes, 100 bytes may
    // start at offset 3996 but not at 3997.
    if (address >= begin && search.size <= segment.p_memsz && address - begin <= segment.p_memsz - search.size) {
      inside = (segment.p_flags & PF_W) == 0;
      break;
    }
  }
  if (!inside) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && !search.digest; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the loader gives segment addresses as integers
    const auto* notes = reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
    readNotes(notes, notes + segment.p_memsz, segment.p_align == 8 ? 8 : 4, search);
  }
  return 1;  // the object holding the bytes: no other can vouch for them
}

}  // namespace

std::optional<std::string> vouchedSha256(std::string_view bytes) {
  // An empty range would fit inside a segment without identifying any bytes.
  if (bytes.empty()) return std::nullopt;
  Search search{bytes.data(), bytes.size(), std::nullopt};
  ::dl_iterate_phdr(visit, &search);
  return search.digest;
}

}  // namespace kestrawl::extensions::onnx
