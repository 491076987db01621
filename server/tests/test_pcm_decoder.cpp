// The stream decoder against libsndfile, the CLI's reader: every G.711 code and 16-bit value gives
// the float libsndfile gives for the same bytes in a file, and bytes split anywhere between
// messages decode as the whole.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "pcm_decoder.h"

namespace kestrawl::server {
namespace {

// What libsndfile reads from `bytes` as headerless data of `format`, as floats.
std::vector<float> libsndfileReads(const std::vector<std::uint8_t>& bytes, int format, int channels) {
  // The callbacks are lambdas without captures, as libsndfile takes plain function pointers, so
  // the bytes and the read position travel through the user pointer. `memory` must outlive the
  // open file.
  struct Memory {
    const std::vector<std::uint8_t>* bytes;
    sf_count_t at = 0;
  } memory{&bytes};
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void* user) { return static_cast<sf_count_t>(static_cast<Memory*>(user)->bytes->size()); };
  io.seek = [](sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<Memory*>(user);
    m->at = whence == SEEK_SET   ? offset
            : whence == SEEK_CUR ? m->at + offset
                                 : static_cast<sf_count_t>(m->bytes->size()) + offset;
    return m->at;
  };
  io.read = [](void* out, sf_count_t count, void* user) {
    auto* m = static_cast<Memory*>(user);
    // Clamped to what is left, so a read at the end returns 0, which libsndfile takes as the end
    // of the data.
    const sf_count_t n = std::min(count, static_cast<sf_count_t>(m->bytes->size()) - m->at);
    std::memcpy(out, m->bytes->data() + m->at, static_cast<std::size_t>(n));
    m->at += n;
    return n;
  };
  io.write = [](const void*, sf_count_t, void*) { return sf_count_t{0}; };
  io.tell = [](void* user) { return static_cast<Memory*>(user)->at; };
  // Headerless data describes nothing, so rate, channels and format are set before opening;
  // libsndfile then works out info.frames from the length, 65536 for 131072 bytes of 16-bit mono.
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = channels;
  info.format = SF_FORMAT_RAW | format | SF_ENDIAN_LITTLE;
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &memory);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  std::vector<float> out(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(channels));
  sf_readf_float(file, out.data(), info.frames);
  sf_close(file);
  return out;
}

std::vector<float> decodeAll(PcmDecoder& decoder, const std::vector<std::uint8_t>& bytes) {
  std::vector<float> out;
  // The returned frame count, not the vector's size, says how much of `out` is decoded; the resize
  // cuts it to frames times channels.
  const std::size_t frames = decoder.decode(bytes.data(), bytes.size(), out);
  out.resize(frames * decoder.channels());
  return out;
}

// Exhaustive: the 256 one-byte codes of each G.711 law and the 65536 16-bit words run through both
// readers, and the floats must be equal with no tolerance. Index i in a failure is the code or the
// unsigned word itself.
TEST(PcmDecoder, EveryCodeAndValueIsLibsndfiles) {
  struct Case {
    SampleFormat format;
    int sndfileFormat;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> codes(256);
  for (int c = 0; c < 256; ++c) codes[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c);
  std::vector<std::uint8_t> words(65536 * 2);
  for (int v = 0; v < 65536; ++v) {
    // Low byte first, as S16le wants: 0x1234 is stored as 0x34, 0x12.
    words[2 * static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v & 0xff);
    words[2 * static_cast<std::size_t>(v) + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  const Case cases[] = {
      {SampleFormat::Mulaw, SF_FORMAT_ULAW, codes},
      {SampleFormat::Alaw, SF_FORMAT_ALAW, codes},
      {SampleFormat::S16le, SF_FORMAT_PCM_16, words},
  };
  for (const Case& c : cases) {
    PcmDecoder decoder(c.format, 1);
    const std::vector<float> mine = decodeAll(decoder, c.bytes);
    const std::vector<float> theirs = libsndfileReads(c.bytes, c.sndfileFormat, 1);
    ASSERT_EQ(mine.size(), theirs.size()) << sampleFormatName(c.format);
    for (std::size_t i = 0; i < mine.size(); ++i)
      ASSERT_EQ(mine[i], theirs[i]) << sampleFormatName(c.format) << " code/value " << i;
  }
}

TEST(PcmDecoder, BytesSplitAnywhereDecodeAsTheWhole) {
  // A fixed seed repeats the same bytes and cuts on every run.
  std::mt19937 random(7);
  for (const auto& [format, channels] : {std::pair{SampleFormat::S16le, 1u}, std::pair{SampleFormat::S16le, 3u},
                                         std::pair{SampleFormat::F32le, 2u}, std::pair{SampleFormat::Mulaw, 2u}}) {
    std::vector<std::uint8_t> bytes(sampleBytes(format) * channels * 1000);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    PcmDecoder whole(format, channels);
    const std::vector<float> expected = decodeAll(whole, bytes);
    PcmDecoder pieces(format, channels);
    std::vector<float> got;
    std::vector<float> out;
    for (std::size_t at = 0; at < bytes.size();) {
      // Pieces of 0 to 12 bytes against frames of 2, 6, 8 and 2 bytes, so cuts can fall inside
      // samples and between channels, and some calls bring no bytes.
      const std::size_t n = std::min<std::size_t>(bytes.size() - at, random() % 13);
      const std::size_t frames = pieces.decode(bytes.data() + at, n, out);
      got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(frames * channels));
      at += n;
    }
    // The input is exactly 1000 frames, so nothing may be left over.
    EXPECT_EQ(pieces.carriedBytes(), 0u);
    ASSERT_EQ(got.size(), expected.size());
    // NaN payloads from random f32 bytes compare by their bits.
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0) << sampleFormatName(format);
  }
  // A 16-bit stereo frame takes 4 bytes. Three hold one whole sample, yet no frame comes out and
  // all three are carried, since a frame is kept back until both channels are there.
  PcmDecoder partial(SampleFormat::S16le, 2);
  std::vector<float> out;
  const std::uint8_t three[3] = {1, 2, 3};
  EXPECT_EQ(partial.decode(three, 3, out), 0u);
  EXPECT_EQ(partial.carriedBytes(), 3u);
}

}  // namespace
}  // namespace kestrawl::server
