// Faults a host, an application or the file system can throw at a streaming node. Each row
// streams the speech fixture (twice) through a clean reference node and through a node that meets
// one fault at a known point, then compares the events both emitted. A row passes when the node
// kept going and every event the reference emitted is there, exactly once, except the ones the
// fault itself accounts for.
//
// Every row also checks the invariants: no crash, well-formed events, probabilities in [0, 1],
// speech still detected at the end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio_file.h"
#include "fixtures.h"
#include "kestrawl/audio_graph_resampler.h"
#include "silero_vad_node.h"

namespace kestrawl::extensions::silerovad {
namespace {

namespace fs = std::filesystem;
using testing::dataPath;
using Events = std::vector<std::string>;

// Points of the stream, in 16 kHz samples (times 3 at 48 kHz). The stream is the fixture twice:
// speech at [16896, 66048) and [103936, 153088). Both points are frame boundaries, so cutting the
// feed there does not change how the frames fall.
constexpr std::size_t kFixtureLength = 87040;
constexpr std::size_t kQuiet = 8192;      // before the first speech
constexpr std::size_t kInSpeech = 40960;  // inside the first segment
constexpr std::size_t kTenSeconds = 160000;

std::string started() { return "started"; }
std::string ended(int start, int end) { return "ended " + std::to_string(start) + " " + std::to_string(end); }

const std::vector<float>& stream(std::uint32_t rate) {
  static const std::map<std::uint32_t, std::vector<float>> streams = [] {
    std::map<std::uint32_t, std::vector<float>> out;
    for (const auto& [r, file] :
         {std::pair<std::uint32_t, const char*>{16000, "speech_16k.wav"}, {48000, "speech_48k.wav"}}) {
      const auto once = testing::readMono(dataPath(file));
      std::vector<float> twice(once);
      twice.insert(twice.end(), once.begin(), once.end());
      out[r] = std::move(twice);
    }
    return out;
  }();
  return streams.at(rate);
}

// A node under test: its events in order ("started", "ended S E"), what left its calls, and the
// probabilities it reported between buffers.
struct Harness {
  explicit Harness(std::uint32_t streamRate, std::size_t hostBlock) : rate(streamRate), block(hostBlock) {}

  void record() {
    node.addEventListener("speechStarted", [this](const std::string&, const KWAny&) { events.push_back(started()); });
    node.addEventListener("speechEnded", [this](const std::string&, const KWAny& data) {
      const auto& map = data.get<KWAnyMap>();
      events.push_back(ended(map.at("start").get<int>(), map.at("end").get<int>()));
    });
  }

  // One host buffer; an exception is the fault showing, so it is counted and the stream goes on.
  bool consume(float* samples, std::size_t frames, std::uint32_t channels = 1,
               std::optional<std::uint32_t> bufferRate = std::nullopt) {
    std::vector<float*> pointers;
    for (std::uint32_t c = 0; c < channels; ++c) pointers.push_back(samples + c * frames);
    AudioBuffer<float> buffer(channels ? pointers.data() : nullptr, channels, static_cast<std::uint32_t>(frames),
                              bufferRate.value_or(rate));
    AudioBus bus(&buffer);
    bool answer = true;
    try {
      answer = node.consume(bus);
    } catch (const std::exception& e) {
      errors.push_back(e.what());
    }
    const float p = node.getModel().getSpeechProbability();
    if (!(p >= 0.0f && p <= 1.0f)) badProbabilities.push_back(p);
    return answer;
  }

  // A buffer of the stream. `heard` keeps what the node took of it: all of it, unless an
  // exception left consume, in which case the resampler dropped the rest of the buffer after the
  // block that threw. In pass-through (16 kHz) that point is known exactly: nothing is pending
  // after a throw, so everything taken so far is what the model counted.
  void feedBuffer(std::vector<float>& audio, std::size_t offset, std::size_t frames) {
    const std::size_t errorsBefore = errors.size();
    const bool answer = consume(audio.data() + offset, frames);
    if (errors.size() == errorsBefore) {
      if (!answer) refusals++;
      heard.insert(heard.end(), audio.begin() + static_cast<std::ptrdiff_t>(offset),
                   audio.begin() + static_cast<std::ptrdiff_t>(offset + frames));
    } else if (rate == 16000) {
      const std::size_t taken = node.getModel().getProcessedSamples() - heard.size();
      heard.insert(heard.end(), audio.begin() + static_cast<std::ptrdiff_t>(offset),
                   audio.begin() + static_cast<std::ptrdiff_t>(offset + std::min(taken, frames)));
    } else {
      heardExactly = false;
    }
  }

  void feed(std::vector<float>& audio, std::size_t from, std::size_t to) {
    for (std::size_t offset = from; offset < to; offset += block)
      feedBuffer(audio, offset, std::min(block, to - offset));
  }

  // A value call that must fail: what it threw, or "" when it did not.
  std::string failedValueCall(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& e) {
      errors.push_back(e.what());
      return e.what();
    }
    return "";
  }

  std::uint32_t rate;
  std::size_t block;
  SileroVADNode node{KWAnyMap{}};
  Events events;
  std::vector<std::string> errors;
  std::vector<float> badProbabilities;
  int refusals = 0;
  std::vector<float> heard;  // the stream as the node took it
  bool heardExactly = true;  // false once a throw dropped an unknown part (resampling)
};

Events eventsOf(std::vector<float> audio, std::uint32_t rate, std::size_t block) {
  Harness h(rate, block);
  h.record();
  h.feed(audio, 0, audio.size());
  return h.events;
}

const Events& referenceEvents(std::uint32_t rate, std::size_t block) {
  static std::map<std::pair<std::uint32_t, std::size_t>, Events> cache;
  auto& slot = cache[{rate, block}];
  if (slot.empty()) slot = eventsOf(stream(rate), rate, block);
  return slot;
}

Events without(const Events& events, const std::function<bool(const std::string&, std::size_t)>& lost) {
  Events out;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (!lost(events[i], i)) out.push_back(events[i]);
  return out;
}

std::size_t countOf(const Events& events, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

// Whatever a fault does, a listener must never see a segment twice, out of order or empty.
std::string malformation(const Events& events) {
  int lastEnd = -1;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // A lost event (a throwing callback or listener) can leave two starts or two ends in a row, so
    // only the segments themselves are checked: non-empty, in order, none twice.
    if (events[i] != started()) {
      int start = 0, end = 0;
      if (std::sscanf(events[i].c_str(), "ended %d %d", &start, &end) != 2) return "unreadable " + events[i];
      if (start >= end || start < lastEnd) return "segment out of order: " + events[i];
      lastEnd = end;
    }
  }
  return "";
}

// The last segment of the stream (the second copy of the speech) overlaps one that was detected.
bool lastSegmentDetected(const Events& events, std::uint32_t rate, std::size_t block) {
  const Events& reference = referenceEvents(rate, block);
  int refStart = 0, refEnd = 0;
  std::sscanf(reference.back().c_str(), "ended %d %d", &refStart, &refEnd);
  for (const auto& e : events) {
    int start = 0, end = 0;
    if (std::sscanf(e.c_str(), "ended %d %d", &start, &end) == 2 && start < refEnd && end > refStart) return true;
  }
  return false;
}

struct Expected {
  Events events;
  std::size_t errors = 0;  // exceptions out of consume and value calls
};

struct FaultCase {
  std::string name;
  std::uint32_t rate = 16000;
  std::size_t block = 512;
  std::size_t at = kInSpeech;  // 16 kHz samples
  // Before the event recorder is attached (a listener here runs before it), and after.
  std::function<void(Harness&)> arm;
  std::function<void(Harness&)> armAfterRecorder;
  // Runs at `at`; answers how many stream samples (at the stream's rate) it consumed itself.
  std::function<std::size_t(Harness&, std::vector<float>& audio, std::size_t offset)> strike;
  // Changes the audio the node hears (at the stream's rate, `at` scaled).
  std::function<void(std::vector<float>& audio, std::size_t offset)> corrupt;
  // What must come out, from the reference events and (for corrupted audio) the audio heard.
  std::function<Expected(const Events& reference, const std::vector<float>& heard)> expect;
  // Samples (16 kHz) by which each index may differ from the expected one; 0: exactly.
  int tolerance = 0;
  // Why a row must be skipped in this environment, or "".
  std::function<std::string()> skipReason;
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

// ---- fault helpers ----------------------------------------------------------------------------

struct ScratchDir {
  ScratchDir() : path(fs::temp_directory_path() / ("kestrawl-fault-" + std::to_string(::getpid()))) {
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
  fs::path path;
};

ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

std::string modelBytes() {
  std::ifstream in(KESTRAWL_MODEL_V5, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string writeFile(const std::string& name, const std::string& bytes) {
  const std::string path = scratch().file(name);
  fs::remove(path);  // an earlier row may have left it without permissions
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

Expected same(const Events& reference, const std::vector<float>&) { return {reference, 0}; }

// For a throwing callback or listener: what a clean node emits for the audio the faulty node
// took, less the events marked `lost`; one exception per lost event, or per event when the
// thrower runs after the recorder (`throwsAfterRecording`).
std::function<Expected(const Events&, const std::vector<float>&)> heardWithout(
    std::function<bool(const std::string&, std::size_t)> lost, bool throwsAfterRecording = false) {
  return [=](const Events&, const std::vector<float>& heard) {
    const Events clean = eventsOf(heard, 16000, 512);
    const Events kept = without(clean, lost);
    return Expected{kept, throwsAfterRecording ? clean.size() : clean.size() - kept.size()};
  };
}

// Same events, each index within `tolerance` samples.
bool sameWithin(const Events& actual, const Events& expected, int tolerance) {
  if (actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] == expected[i]) continue;
    int a0 = 0, a1 = 0, e0 = 0, e1 = 0;
    if (std::sscanf(actual[i].c_str(), "ended %d %d", &a0, &a1) != 2 ||
        std::sscanf(expected[i].c_str(), "ended %d %d", &e0, &e1) != 2 || std::abs(a0 - e0) > tolerance ||
        std::abs(a1 - e1) > tolerance)
      return false;
  }
  return true;
}

// A reload that must be refused: the error leaves the value call, the running network, its path
// and the events stay as they were.
FaultCase refusedReload(std::string name, std::function<std::string()> makePath,
                        std::function<std::string()> skipReason = {}) {
  FaultCase c;
  c.name = std::move(name);
  c.skipReason = std::move(skipReason);
  c.strike = [makePath](Harness& h, std::vector<float>&, std::size_t) -> std::size_t {
    const std::string path = makePath();
    const std::string message = h.failedValueCall([&] { h.node.setValue("modelFilePath", KWAny(path)); });
    EXPECT_NE(message, "") << "a reload from " << path << " was accepted";
    EXPECT_NE(message.find(path), std::string::npos) << "the error should name the file: " << message;
    EXPECT_EQ(h.node.getValue("modelFilePath").value(), KWAny(std::string()));
    return 0;
  };
  c.expect = [](const Events& reference, const std::vector<float>&) { return Expected{reference, 1}; };
  return c;
}

// A node callback that throws at the `nth` (1-based; 0: every) call.
SileroVADNode::SpeechCallback throwingCallback(int nth) {
  auto calls = std::make_shared<int>(0);
  return [calls, nth](int&, int&) {
    if (++*calls == nth || nth == 0) throw std::runtime_error("application callback failed");
  };
}

EventEmitter::Listener throwingListener(int nth) {
  auto calls = std::make_shared<int>(0);
  return [calls, nth](const std::string&, const KWAny&) {
    if (++*calls == nth || nth == 0) throw std::runtime_error("listener failed");
  };
}

// A buffer handed to processFrame directly, as a host that bypasses consume might.
FaultCase wrongFrame(std::string name, std::uint32_t rate, std::uint32_t channels, std::uint32_t frames) {
  FaultCase c;
  c.name = std::move(name);
  c.strike = [=](Harness& h, std::vector<float>&, std::size_t) -> std::size_t {
    AudioBufferStorage<float> storage(channels, frames, rate);
    std::fill(storage.channel(0).begin(), storage.channel(0).end(), 0.5f);
    auto view = storage.view();
    try {
      h.node.processFrame(view);
      ADD_FAILURE() << "processFrame took a frame of " << rate << " Hz, " << channels << " channels, " << frames
                    << " frames";
    } catch (const std::runtime_error& e) {
      h.errors.push_back(e.what());
    }
    return 0;
  };
  c.expect = [](const Events& reference, const std::vector<float>&) { return Expected{reference, 1}; };
  return c;
}

// `count` non-finite samples at the stream's rate. The node should treat them as silence, so it must emit what a clean
// node emits for the same audio with those samples zeroed.
// (Unsanitised, a single NaN throws the network's recurrent state off for seconds: later
// segments move or split.)
FaultCase nonFinite(std::string name, float value, std::size_t count, std::size_t at, std::uint32_t rate = 16000,
                    std::size_t block = 512) {
  FaultCase c;
  c.name = std::move(name);
  c.rate = rate;
  c.block = block;
  c.at = at;
  c.corrupt = [=](std::vector<float>& audio, std::size_t offset) {
    std::fill_n(audio.begin() + static_cast<std::ptrdiff_t>(offset), count, value);
  };
  c.expect = [=](const Events&, const std::vector<float>& heard) {
    std::vector<float> silenced(heard);
    for (float& x : silenced)
      if (!std::isfinite(x)) x = 0.0f;
    return Expected{eventsOf(silenced, rate, block), 0};
  };
  return c;
}

// A buffer with nothing to analyse: consume answers `answer`, and nothing changes.
FaultCase emptyBuffer(std::string name, std::uint32_t channels, std::size_t frames, std::uint32_t rate) {
  FaultCase c;
  c.name = std::move(name);
  c.block = 160;
  c.at = kInSpeech + 80;  // mid-frame: a partial frame waits in the resampler
  c.strike = [=](Harness& h, std::vector<float>& audio, std::size_t offset) -> std::size_t {
    EXPECT_TRUE(h.consume(audio.data() + offset, frames, channels, rate));
    return 0;
  };
  c.expect = same;
  return c;
}

FaultCase hugeBuffer(std::string name, std::uint32_t rate, std::size_t block) {
  FaultCase c;
  c.name = std::move(name);
  c.rate = rate;
  c.block = block;
  c.at = kQuiet;
  c.strike = [=](Harness& h, std::vector<float>& audio, std::size_t offset) -> std::size_t {
    const std::size_t frames = kTenSeconds * (rate / 16000);
    h.feedBuffer(audio, offset, frames);
    return frames;
  };
  c.expect = same;
  return c;
}

std::string unreadableCopy() {
  const std::string path = writeFile("unreadable.onnx", modelBytes());
  fs::permissions(path, fs::perms::none);
  return path;
}

std::string whyPermissionsDoNotStopReads() {
  const std::string path = unreadableCopy();
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
    return "this process reads files without read permission (root or CAP_DAC_OVERRIDE); the socket row "
           "covers a file that cannot be opened";
  }
  return "";
}

std::string unixSocket() {
  const std::string path = scratch().file("model.sock");
  fs::remove(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // The file stays after the descriptor closes; nobody can open() it, root included.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ADD_FAILURE() << "no socket";
  if (fd >= 0) ::close(fd);
  return path;
}

// A FIFO with no writer: open() for reading blocks until a writer comes, so a node that opens
// it would hang the value call, with the node's control mutex held, for as long as nobody
// writes. A helper stands by as the writer: if the node opens the FIFO, the helper's open()
// returns at once and it closes again (the node reads an empty file and fails); if the node never
// opens it, the test itself unblocks the helper after the call, and the helper sees that.
FaultCase fifoReload() {
  FaultCase c;
  c.name = "ReloadFromAFifoWithoutWriter";
  c.strike = [](Harness& h, std::vector<float>&, std::size_t) -> std::size_t {
    const std::string path = scratch().file("model.fifo");
    fs::remove(path);
    if (::mkfifo(path.c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo failed";
      return 0;
    }
    std::atomic<bool> released{false};
    std::atomic<bool> openedByNode{false};
    std::thread writer([&] {
      const int fd = ::open(path.c_str(), O_WRONLY);
      if (!released.load()) openedByNode = true;
      if (fd >= 0) ::close(fd);
    });
    const std::string message = h.failedValueCall([&] { h.node.setValue("modelFilePath", KWAny(path)); });
    released = true;
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (reader >= 0) ::close(reader);
    EXPECT_NE(message, "") << "a FIFO was taken as a model";
    EXPECT_EQ(h.node.getValue("modelFilePath").value(), KWAny(std::string()));
    EXPECT_FALSE(openedByNode) << "the node opened the FIFO: with no writer the value call would never return";
    return 0;
  };
  c.expect = [](const Events& reference, const std::vector<float>&) { return Expected{reference, 1}; };
  return c;
}

std::vector<FaultCase> faultTable() {
  std::vector<FaultCase> t;

  // ---- model files ----
  t.push_back(refusedReload("ReloadFromTheModelCutInHalf", [] {
    const std::string bytes = modelBytes();
    return writeFile("half.onnx", bytes.substr(0, bytes.size() / 2));
  }));
  t.push_back(refusedReload("ReloadFromTheModelWithoutItsLastByte", [] {
    const std::string bytes = modelBytes();
    return writeFile("short.onnx", bytes.substr(0, bytes.size() - 1));
  }));
  t.push_back(refusedReload("ReloadFromAnEmptyFile", [] { return writeFile("empty.onnx", ""); }));
  t.push_back(refusedReload("ReloadFromADirectory", [] { return scratch().path.string(); }));
  t.push_back(refusedReload("ReloadFromAFileWithoutReadPermission", unreadableCopy, whyPermissionsDoNotStopReads));
  t.push_back(refusedReload("ReloadFromAUnixSocket", unixSocket));
  t.push_back(fifoReload());

  // ---- application callbacks: the event of that step is lost, the boundary is not ----
  {
    FaultCase c;
    c.name = "OnSpeechStartedThrowsOnce";
    c.arm = [](Harness& h) { h.node.onSpeechStarted = throwingCallback(1); };
    c.expect = heardWithout([](const std::string&, std::size_t i) { return i == 0; });
    t.push_back(c);
  }
  {
    FaultCase c;
    c.name = "OnSpeechEndedThrowsOnce";
    c.arm = [](Harness& h) { h.node.onSpeechEnded = throwingCallback(1); };
    c.expect = heardWithout([](const std::string&, std::size_t i) { return i == 1; });
    t.push_back(c);
  }
  {
    // Host buffers that do not line up with frames: each throw drops the rest of its buffer
    // (up to 159 samples), so the node's later indices lag the stream by what was dropped.
    FaultCase c;
    c.name = "OnSpeechStartedThrowsEveryTimeWithUnalignedBuffers";
    c.block = 160;
    c.arm = [](Harness& h) { h.node.onSpeechStarted = throwingCallback(0); };
    c.expect = heardWithout([](const std::string& e, std::size_t) { return e == started(); });
    t.push_back(c);
  }
  {
    // Resampled: what a throw drops (less than 480 input samples, 160 at 16 kHz) is not known
    // exactly, so the ends may move by a frame per throw, and by one more for the frame grid.
    FaultCase c;
    c.name = "OnSpeechStartedThrowsEveryTimeAt48kHz";
    c.rate = 48000;
    c.block = 480;
    c.tolerance = 3 * 512;
    c.arm = [](Harness& h) { h.node.onSpeechStarted = throwingCallback(0); };
    c.expect = [](const Events& reference, const std::vector<float>&) {
      return Expected{without(reference, [](const std::string& e, std::size_t) { return e == started(); }),
                      countOf(reference, "started")};
    };
    t.push_back(c);
  }

  // ---- event listeners ----
  {
    // Before the recorder: the emission stops at the thrower, so the recorder misses that event.
    FaultCase c;
    c.name = "ListenerBeforeOthersThrowsOnceOnSpeechEnded";
    c.arm = [](Harness& h) { h.node.addEventListener("speechEnded", throwingListener(1)); };
    c.expect = heardWithout([](const std::string&, std::size_t i) { return i == 1; });
    t.push_back(c);
  }
  {
    // After the recorder, throwing on every event, with unaligned buffers: everything still
    // arrives once, each throw leaves its consume call and drops the rest of its buffer.
    FaultCase c;
    c.name = "ListenerAfterOthersThrowsOnEveryEventWithUnalignedBuffers";
    c.block = 160;
    c.armAfterRecorder = [](Harness& h) {
      h.node.addEventListener("speechStarted", throwingListener(0));
      h.node.addEventListener("speechEnded", throwingListener(0));
    };
    c.expect = heardWithout([](const std::string&, std::size_t) { return false; }, true);
    t.push_back(c);
  }

  // ---- frames and buffers the node cannot take ----
  t.push_back(wrongFrame("FrameAt48kHz", 48000, 1, 512));
  t.push_back(wrongFrame("StereoFrame", 16000, 2, 512));
  t.push_back(wrongFrame("ShortFrame", 16000, 1, 511));
  {
    // Through consume: the resampler makes a stereo block of it, which processFrame refuses.
    // At a frame boundary nothing of the mono stream is pending, so nothing of it is lost.
    FaultCase c;
    c.name = "StereoBufferThroughConsume";
    c.strike = [](Harness& h, std::vector<float>& audio, std::size_t offset) -> std::size_t {
      std::vector<float> stereo(audio.begin() + static_cast<std::ptrdiff_t>(offset),
                                audio.begin() + static_cast<std::ptrdiff_t>(offset) + 512);
      stereo.insert(stereo.end(), stereo.begin(), stereo.end());
      h.consume(stereo.data(), 512, 2);
      return 0;
    };
    c.expect = [](const Events& reference, const std::vector<float>&) { return Expected{reference, 1}; };
    t.push_back(c);
  }
  t.push_back(emptyBuffer("ZeroLengthBuffer", 1, 0, 16000));
  t.push_back(emptyBuffer("BufferWithoutChannels", 0, 160, 16000));
  t.push_back(emptyBuffer("BufferWithoutSampleRate", 1, 160, 0));
  t.push_back(hugeBuffer("TenSecondsInOneBuffer", 16000, 512));
  t.push_back(hugeBuffer("TenSecondsInOneBufferAt48kHz", 48000, 480));

  // ---- samples that are not numbers ----
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  t.push_back(nonFinite("OneNaNBeforeSpeech", nan, 1, kQuiet));
  t.push_back(nonFinite("AFrameOfNaNBeforeSpeech", nan, 512, kQuiet));
  t.push_back(nonFinite("PositiveInfinityInSpeech", inf, 1, kInSpeech));
  t.push_back(nonFinite("NegativeInfinitiesInSpeech", -inf, 2000, kInSpeech));
  t.push_back(nonFinite("OneNaNBeforeSpeechAt48kHz", nan, 1, kQuiet, 48000, 480));
  {
    // Not a fault of the samples' kind: a finite click of full scale for one frame, the yardstick
    // for the non-finite rows (the network takes it in its stride).
    FaultCase c;
    c.name = "FullScaleFrameBeforeSpeech";
    c.at = kQuiet;
    c.corrupt = [](std::vector<float>& audio, std::size_t offset) {
      std::fill_n(audio.begin() + static_cast<std::ptrdiff_t>(offset), 512, 1.0f);
    };
    c.expect = same;
    t.push_back(c);
  }
  {
    // Samples far beyond full scale (a driver handing over unscaled integers, a gain gone wrong)
    // are clipped before the network: the node must emit what it emits for the same audio
    // clipped. Unclipped, they overflow the network's state to NaN and it detects nothing again.
    FaultCase c;
    c.name = "SamplesFarBeyondFullScaleInSpeech";
    c.corrupt = [](std::vector<float>& audio, std::size_t offset) {
      for (std::size_t i = offset; i < offset + 2048; ++i) audio[i] *= 1e30f;
    };
    c.expect = [](const Events&, const std::vector<float>& heard) {
      std::vector<float> clipped(heard);
      for (float& x : clipped) x = std::clamp(x, -1.0f, 1.0f);
      return Expected{eventsOf(clipped, 16000, 512), 0};
    };
    t.push_back(c);
  }
  return t;
}

class FaultInjection : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultInjection, TheNodeKeepsDetectingAndLosesOnlyWhatTheFaultExplains) {
  const FaultCase& c = GetParam();
  if (c.skipReason) {
    const std::string reason = c.skipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }
  const std::size_t scale = c.rate / 16000;
  const std::size_t at = c.at * scale;

  Harness h(c.rate, c.block);
  if (c.arm) c.arm(h);
  h.record();
  if (c.armAfterRecorder) c.armAfterRecorder(h);

  std::vector<float> audio = stream(c.rate);
  if (c.corrupt) c.corrupt(audio, at);
  h.feed(audio, 0, at);
  const std::size_t skipped = c.strike ? c.strike(h, audio, at) : 0;
  h.feed(audio, at + skipped, audio.size());

  const Events& reference = referenceEvents(c.rate, c.block);
  ASSERT_EQ(countOf(reference, "ended"), 2u) << "the fixture streamed twice has two segments";
  EXPECT_EQ(malformation(h.events), "") << ::testing::PrintToString(h.events);
  EXPECT_TRUE(h.badProbabilities.empty()) << "probability out of [0, 1]: " << h.badProbabilities.front();
  EXPECT_EQ(h.refusals, 0) << "consume refused a buffer of the stream";
  EXPECT_TRUE(lastSegmentDetected(h.events, c.rate, c.block)) << ::testing::PrintToString(h.events);

  ASSERT_TRUE(h.heardExactly || c.tolerance > 0) << "a row that resamples and throws needs a tolerance";
  const Expected expected = c.expect(reference, h.heard);
  EXPECT_TRUE(sameWithin(h.events, expected.events, c.tolerance))
      << "expected " << ::testing::PrintToString(expected.events) << "\n emitted "
      << ::testing::PrintToString(h.events);
  EXPECT_EQ(h.errors.size(), expected.errors) << ::testing::PrintToString(h.errors);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultInjection, ::testing::ValuesIn(faultTable()),
                         [](const ::testing::TestParamInfo<FaultCase>& row) { return row.param.name; });

// Sanitising non-finite samples in the node, after the resampler, is enough only if the
// resampler itself recovers: a non-finite input sample must spoil no more than its filter's
// span of output, not the converter's state for good.
TEST(FaultInjectionResampler, NonFiniteInputSpoilsOnlyTheFilterSpan) {
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    for (const std::uint32_t rate : {48000u, 44100u}) {
      AudioGraphResampler resampler(16000, 512);
      std::vector<float> out;
      resampler.setProcessCallback([&](AudioBusList& inputs, AudioBusList&) {
        const auto* block = inputs.getBus(0).getBuffer();
        out.insert(out.end(), block->getReadPointer(0), block->getReadPointer(0) + block->getNumberOfFrames());
        return true;
      });
      std::vector<float> input(rate * 2, 0.0f);
      input[rate / 2] = bad;
      for (std::size_t offset = 0; offset < input.size(); offset += 480) {
        float* channels[1] = {input.data() + offset};
        AudioBuffer<float> buffer(channels, 1,
                                  static_cast<std::uint32_t>(std::min<std::size_t>(480, input.size() - offset)), rate);
        AudioBusArray<1> inputs;
        AudioBusArray<0> outputs;
        inputs.getBus(0).setBuffer(&buffer);
        ASSERT_TRUE(resampler.process(inputs, outputs));
      }
      ASSERT_GT(out.size(), 16000u + 1600u);
      // From 100 ms after the bad sample on, every output sample is a number again.
      const auto firstBadAfter =
          std::find_if(out.begin() + 8000 + 1600, out.end(), [](float x) { return !std::isfinite(x); });
      EXPECT_EQ(firstBadAfter, out.end())
          << bad << " at " << rate << " Hz: output " << (firstBadAfter - out.begin()) << " is not finite";
    }
  }
}

// The stream this table relies on: the fixture's segment, twice, with the default parameters.
TEST(FaultInjectionReference, TheStreamHasTheFixturesSegmentTwice) {
  const int second = static_cast<int>(kFixtureLength);
  EXPECT_EQ(referenceEvents(16000, 512),
            (Events{started(), ended(testing::kSpeechFixtureStart, testing::kSpeechFixtureEnd), started(),
                    ended(second + testing::kSpeechFixtureStart, second + testing::kSpeechFixtureEnd)}));
  EXPECT_EQ(referenceEvents(16000, 160), referenceEvents(16000, 512)) << "pass-through does not depend on buffering";
}

}  // namespace
}  // namespace kestrawl::extensions::silerovad
