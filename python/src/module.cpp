// _kestrawl_vad: the compiled half of the kestrawl_vad package. The package's Python half
// (kestrawl_vad/__init__.py) checks the arguments and shapes the results; this half runs the
// engine, with the GIL released while it works.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

#include "array_analysis.h"
#include "audio_files.h"
#include "audio_source.h"
#include "detector.h"
#include "engine.h"
#include "engine_call.h"
#include "file_analysis.h"
#include "fork_gate.h"
#include "gil_hand_over.h"
#include "output_files.h"
#include "segment_edits.h"
#include "signal_watch.h"
#include "vad_session.h"

namespace py = pybind11;
using namespace kestrawl;

namespace {

// kestrawl_vad.AudioError: an input that cannot be read. An OSError (the file) and a ValueError
// (its content), as io.UnsupportedOperation is both.
PyObject* audioErrorType = nullptr;

void translateExceptions(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const tools::InputError& e) {
    PyErr_SetString(audioErrorType, e.what());
  } catch (const tools::ModelError& e) {
    PyErr_SetString(PyExc_ValueError, (std::string("model: ") + e.what()).c_str());
  } catch (const tools::NodeError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const tools::OutputError& e) {
    PyErr_SetString(PyExc_OSError, e.what());
  } catch (const std::logic_error& e) {
    // std::invalid_argument and the rest: a wrong value; a Detector entered twice at once is not.
    PyErr_SetString(dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::out_of_range*>(&e)
                        ? PyExc_ValueError
                        : PyExc_RuntimeError,
                    e.what());
  }
}

py::str analyzeFile(const std::string& path, double threshold, int minSilenceMs, int speechPadMs, int minSpeechMs,
                    double maxSpeechS, int frameSize, int analysisRate, bool analysisRateGiven,
                    const std::string& model, std::optional<unsigned> channel, bool eachChannel) {
  python::FileAnalysisOptions options;
  options.threshold = threshold;
  options.minSilenceMs = minSilenceMs;
  options.speechPadMs = speechPadMs;
  options.minSpeechMs = minSpeechMs;
  options.maxSpeechS = maxSpeechS;
  options.frameSize = frameSize;
  options.analysisRate = analysisRate;
  options.analysisRateGiven = analysisRateGiven;
  options.model = model;
  options.channel = channel;
  options.eachChannel = eachChannel;
  const std::string json = python::withoutGil(
      [&](python::SignalWatch& watch) { return python::analyseFile(path, options, [&watch] { return watch(); }); });
  return py::str(json);
}

py::str formatResult(const std::string& reportJson, const std::string& format, std::optional<bool> perChannel) {
  const std::string text =
      python::withoutGil([&](python::SignalWatch&) { return python::renderResult(reportJson, format, perChannel); });
  return py::str(text);
}

// A float32 array that owns `samples`, without a copy.
py::array_t<float> toArray(std::vector<float>&& samples) {
  auto* owned = new std::vector<float>(std::move(samples));
  py::capsule release(owned, [](void* p) { delete static_cast<std::vector<float>*>(p); });
  return py::array_t<float>({static_cast<py::ssize_t>(owned->size())}, {static_cast<py::ssize_t>(sizeof(float))},
                            owned->data(), release);
}

// (the samples, how the file fell short or None). The file is read straight into a numpy array
// sized from its header (numpy's allocator, which asks for huge pages, so an hour of audio costs
// no more page faults than it must). The reader asks the watch of whichever part of the call runs
// without the GIL.
py::tuple readAudio(const std::string& path, std::uint32_t rate, std::optional<unsigned> channel, bool mono) {
  const auto withPath = [&path](const tools::InputError& e) {
    return tools::InputError("cannot read '" + path + "': " + e.what());
  };
  auto watching = std::make_shared<python::SignalWatch*>(nullptr);
  const auto stopRequested = [watching] { return *watching != nullptr && (**watching)(); };
  // Runs `step` without the GIL, the reader asking that call's watch.
  const auto step = [&](auto&& work) {
    return python::withoutGil([&](python::SignalWatch& watch) {
      *watching = &watch;
      try {
        auto answer = work();
        *watching = nullptr;
        return answer;
      } catch (const tools::InputError& e) {
        *watching = nullptr;
        throw withPath(e);
      }
    });
  };
  std::unique_ptr<python::AudioFileReader> reader =
      step([&] { return std::make_unique<python::AudioFileReader>(path, rate, channel, mono, stopRequested); });
  const std::optional<std::size_t> expected = reader->expectedFrames();
  const auto channels = static_cast<py::ssize_t>(reader->channels());
  py::array_t<float> array;
  std::size_t frames = 0;
  if (expected) {
    array = py::array_t<float>({static_cast<py::ssize_t>(*expected), channels});
    float* out = array.mutable_data();
    frames = step([&] { return reader->readInto(out, *expected); });
  } else {
    std::vector<float> samples = step([&] { return reader->readAll(); });
    frames = samples.size() / static_cast<std::size_t>(channels);
    array = toArray(std::move(samples)).reshape({static_cast<py::ssize_t>(frames), channels});
  }
  if (frames != static_cast<std::size_t>(array.shape(0))) {
    // A file shorter than its header: the frames that arrived.
    array = py::array_t<float>(array[py::slice(0, static_cast<py::ssize_t>(frames), 1)]);
  }
  const std::optional<std::string> shortfall = reader->shortfall();
  const py::object why = shortfall ? py::object(py::str(*shortfall)) : py::object(py::none());
  if (mono) return py::make_tuple(array.reshape({static_cast<py::ssize_t>(frames)}), why);
  return py::make_tuple(array, why);
}

// `audio`: C-contiguous float32, frames × channels.
void saveAudio(const std::string& path, const py::array_t<float, py::array::c_style>& audio, std::uint32_t rate) {
  const auto frames = static_cast<std::size_t>(audio.shape(0));
  const auto channels = static_cast<unsigned>(audio.ndim() == 2 ? audio.shape(1) : 1);
  const float* data = audio.data();
  python::withoutGil([&](python::SignalWatch& watch) {
    python::saveAudio(path, data, frames, channels, rate, [&watch] { return watch(); });
  });
}

using Samples = py::array_t<float, py::array::c_style>;

python::ArrayLayout layoutOf(const Samples& audio, std::uint32_t rate) {
  python::ArrayLayout layout;
  layout.samples = audio.data();
  layout.frames = static_cast<std::size_t>(audio.shape(0));
  layout.channels = static_cast<unsigned>(audio.ndim() == 2 ? audio.shape(1) : 1);
  layout.rate = rate;
  return layout;
}

tools::VadSettings nodeSettings(int frameSize, float threshold, int minSilenceMs, double maxSpeechS, int analysisRate,
                                const std::string& model) {
  tools::VadSettings settings;
  settings.frameSize = frameSize;
  settings.threshold = threshold;
  settings.minSilenceDurationMs = minSilenceMs;
  settings.maxSpeechDurationS = maxSpeechS;
  settings.analysisRate = analysisRate;
  try {
    settings.modelPath = python::Engine::instance().resolveModel(model);
  } catch (const std::runtime_error& e) {
    throw tools::NodeError(e.what());
  }
  return settings;
}

// (segments as (start, end, closedAtEnd, channel) tuples in 16 kHz samples, probabilities as a
// lanes × frames float32 array or None, the end of the audio in 16 kHz samples, the analysis rate)
py::tuple analyseArray(const Samples& audio, std::uint32_t rate, int frameSize, float threshold, int minSilenceMs,
                       int speechPadMs, int minSpeechMs, double maxSpeechS, int analysisRate, const std::string& model,
                       std::optional<unsigned> channel, bool eachChannel, bool probabilities) {
  python::ArrayOptions options;
  options.node = nodeSettings(frameSize, threshold, minSilenceMs, maxSpeechS, analysisRate, model);
  options.probabilities = probabilities;
  options.channel = channel;
  options.eachChannel = eachChannel;
  options.minSpeechMs = minSpeechMs;
  options.speechPadMs = speechPadMs;
  const python::ArrayLayout layout = layoutOf(audio, rate);
  const python::ArrayResult result = python::withoutGil([&](python::SignalWatch& watch) {
    options.stopRequested = [&watch] { return watch(); };
    return python::analyseArray(layout, options);
  });
  py::list segments;
  for (const tools::Segment& s : result.segments)
    segments.append(py::make_tuple(s.startSample, s.endSample, s.closedAtEnd, s.channel));
  py::object table = py::none();
  if (probabilities) {
    const std::size_t lanes = result.probabilities.size();
    const std::size_t frames = lanes ? result.probabilities.front().size() : 0;
    py::array_t<float> array({static_cast<py::ssize_t>(lanes), static_cast<py::ssize_t>(frames)});
    auto view = array.mutable_unchecked<2>();
    for (std::size_t l = 0; l < lanes; ++l)
      for (std::size_t f = 0; f < frames && f < result.probabilities[l].size(); ++f)
        view(static_cast<py::ssize_t>(l), static_cast<py::ssize_t>(f)) = result.probabilities[l][f];
    table = std::move(array);
  }
  return py::make_tuple(segments, table, result.end16k, result.analysisRate);
}

// The keys of the event dicts, made once (never freed: the interpreter may outlive the module's
// statics at exit).
struct EventKeys {
  PyObject* event = PyUnicode_InternFromString("event");
  PyObject* start = PyUnicode_InternFromString("start");
  PyObject* end = PyUnicode_InternFromString("end");
  PyObject* startSeconds = PyUnicode_InternFromString("start_seconds");
  PyObject* endSeconds = PyUnicode_InternFromString("end_seconds");
  PyObject* start16k = PyUnicode_InternFromString("start_16k");
  PyObject* end16k = PyUnicode_InternFromString("end_16k");
  PyObject* segmentStart = PyUnicode_InternFromString("segment_start");
  PyObject* segmentStartSeconds = PyUnicode_InternFromString("segment_start_seconds");
  PyObject* segmentStart16k = PyUnicode_InternFromString("segment_start_16k");
  PyObject* closedAtEnd = PyUnicode_InternFromString("closed_at_end");
};

const EventKeys& eventKeys() {
  static const EventKeys* const keys = new EventKeys();
  return *keys;
}

// A 16 kHz index at the input's `rate`: round(index * rate / 16000), no later than `frames`.
std::int64_t toInput(std::int64_t index16k, std::uint32_t rate, std::int64_t frames) {
  const std::int64_t index = (index16k * rate * 2 + tools::kVadRate) / (2 * tools::kVadRate);
  return std::min(index, frames);
}

// The events as the Detector's dicts (see its docstring), indices of the input no later than
// `frames`, its frames fed.
py::list eventDicts(const std::vector<tools::LaneEvent>& events, std::uint32_t rate, std::int64_t frames) {
  const EventKeys& k = eventKeys();
  py::list out(events.size());
  const auto seconds = [](std::int64_t index16k) {
    return py::float_(static_cast<double>(index16k) / tools::kVadRate);
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    const tools::LaneEvent& e = events[i];
    py::dict d;
    if (e.started) {
      d[k.event] = py::str("start");
      d[k.start] = py::int_(toInput(e.start, rate, frames));
      d[k.startSeconds] = seconds(e.start);
      d[k.start16k] = py::int_(e.start);
    } else {
      d[k.event] = py::str("end");
      d[k.end] = py::int_(toInput(e.end, rate, frames));
      d[k.endSeconds] = seconds(e.end);
      d[k.end16k] = py::int_(e.end);
      d[k.segmentStart] = py::int_(toInput(e.start, rate, frames));
      d[k.segmentStartSeconds] = seconds(e.start);
      d[k.segmentStart16k] = py::int_(e.start);
      d[k.closedAtEnd] = py::bool_(e.closedAtEnd);
    }
    out[i] = std::move(d);
  }
  return out;
}

std::unique_ptr<python::Detector> makeDetector(std::uint32_t rate, int frameSize, float threshold, int minSilenceMs,
                                               int speechPadMs, int minSpeechMs, double maxSpeechS, int analysisRate,
                                               const std::string& model, std::optional<unsigned> channel) {
  tools::SpeechStreamOptions options;
  options.node = nodeSettings(frameSize, threshold, minSilenceMs, maxSpeechS, analysisRate, model);
  options.channel = channel;
  options.minSpeechMs = minSpeechMs;
  options.speechPadMs = speechPadMs;
  return python::withoutGil([&](python::SignalWatch&) { return std::make_unique<python::Detector>(rate, options); });
}

// A chunk as the engine reads it: frames × channels of float32, C-contiguous, native byte order;
// `owner` keeps a converted copy alive.
struct Chunk {
  const float* samples = nullptr;
  std::size_t frames = 0;
  unsigned channels = 1;
  py::object owner;
};

// kestrawl_vad._arguments.as_audio, which converts or refuses what is not a plain float32 chunk.
py::handle asAudio() {
  static PyObject* const convert =
      py::object(py::module_::import("kestrawl_vad._arguments").attr("as_audio")).release().ptr();  // never freed
  return convert;
}

// The chunk read in place when it is a plain ndarray the engine can read as it is (the usual
// case, checked without touching any object other threads share, so that Detectors on many
// threads do not contend for cache lines under the GIL); anything else goes through as_audio.
Chunk chunkOf(py::handle chunk) {
  auto& api = py::detail::npy_api::get();
  PyObject* object = chunk.ptr();
  const auto plain = [&api](PyObject* o) {
    if (Py_TYPE(o) != reinterpret_cast<PyTypeObject*>(api.PyArray_Type_)) return false;  // subclasses: masked...
    const auto* array = py::detail::array_proxy(o);
    const auto* descr = py::detail::array_descriptor_proxy(array->descr);
    constexpr int kFloat32 = 11;  // NPY_FLOAT
    if (descr->type_num != kFloat32 || descr->byteorder == '>') return false;
    constexpr int kContiguousAligned =
        py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    if ((array->flags & kContiguousAligned) != kContiguousAligned) return false;
    if (array->nd == 1) return true;
    // Frames × channels, unless the shape leaves that in doubt (as_audio says why).
    return array->nd == 2 && array->dimensions[1] >= 1 && array->dimensions[1] <= 1024 &&
           !(array->dimensions[0] == 1 && array->dimensions[1] > 1);
  };
  Chunk out;
  if (!plain(object)) {
    out.owner = asAudio()(chunk, "chunk");
    object = out.owner.ptr();
  }
  const auto* array = py::detail::array_proxy(object);
  out.samples = reinterpret_cast<const float*>(array->data);
  out.frames = static_cast<std::size_t>(array->dimensions[0]);
  out.channels = array->nd == 2 ? static_cast<unsigned>(array->dimensions[1]) : 1u;
  return out;
}

// Per chunk, without the GIL and inside the fork gate, the GIL handed over without sleep
// (gil_hand_over.h): Detectors on several threads pushing 10 to 32 ms chunks then run in parallel.
// A long chunk (half a second of audio or more) goes in pieces, with a SignalWatch between them.
// The usual path builds no Python object besides the answer.
py::list detectorPush(python::Detector& detector, py::handle object) {
  const Chunk chunk = chunkOf(object);
  const std::uint32_t rate = detector.inputRate();
  std::vector<tools::LaneEvent> events;
  if (chunk.frames < rate / 2) {
    std::exception_ptr failure;
    PyThreadState* const thread = python::gil::release();
    try {
      const python::ForkGate::Inside inside;
      events = detector.push(chunk.samples, chunk.frames, chunk.channels);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    python::gil::reacquire(thread);
    if (failure) std::rethrow_exception(failure);
  } else {
    events = python::withoutGil([&](python::SignalWatch& watch) {
      return detector.push(chunk.samples, chunk.frames, chunk.channels, [&watch] { return watch(); });
    });
  }
  return eventDicts(events, rate, detector.framesFed());
}

py::list detectorEnd(python::Detector& detector) {
  const std::int64_t frames = detector.framesFed();
  const std::vector<tools::LaneEvent> events = python::withoutGil([&](python::SignalWatch&) { return detector.end(); });
  return eventDicts(events, detector.inputRate(), frames);
}

void detectorLoadModel(python::Detector& detector, const std::string& model) {
  std::string path;
  try {
    path = python::Engine::instance().resolveModel(model);
  } catch (const std::runtime_error& e) {
    throw std::invalid_argument(e.what());
  }
  const std::string embedded = python::Engine::instance().modelDir() + "/silero_vad_v5.onnx";
  python::withoutGil([&](python::SignalWatch&) { detector.loadModel(path, embedded); });
}

}  // namespace

PYBIND11_MODULE(_kestrawl_vad, m) {
  m.doc() = "The compiled half of kestrawl_vad; use the kestrawl_vad package.";
  // help(kestrawl_vad.Detector) shows the methods it inherits from here: their docstrings carry
  // the signatures as Python callers write them, not pybind11's C++ types.
  py::options options;
  options.disable_function_signatures();

  py::tuple bases = py::make_tuple(py::handle(PyExc_OSError), py::handle(PyExc_ValueError));
  audioErrorType = PyErr_NewExceptionWithDoc(
      "kestrawl_vad.AudioError",
      "An audio input that cannot be read: missing, not audio, cut off before its first frame, or "
      "lacking the channel asked for. Both an OSError and a ValueError.",
      bases.ptr(), nullptr);
  if (!audioErrorType) throw py::error_already_set();
  m.add_object("AudioError", py::handle(audioErrorType));
  py::register_exception_translator(translateExceptions);
  python::ForkGate::install();

  m.def("analyze_file", &analyzeFile, py::arg("path"), py::arg("threshold"), py::arg("min_silence_ms"),
        py::arg("speech_pad_ms"), py::arg("min_speech_ms"), py::arg("max_speech_s"), py::arg("frame_size"),
        py::arg("analysis_rate"), py::arg("analysis_rate_given"), py::arg("model"), py::arg("channel"),
        py::arg("each_channel"));
  m.def("analyse_array", &analyseArray, py::arg("audio"), py::arg("sampling_rate"), py::arg("frame_size"),
        py::arg("threshold"), py::arg("min_silence_ms"), py::arg("speech_pad_ms"), py::arg("min_speech_ms"),
        py::arg("max_speech_s"), py::arg("analysis_rate"), py::arg("model"), py::arg("channel"),
        py::arg("each_channel"), py::arg("probabilities"));
  // The segment limits every door takes, checked in one place for the CLI and the package alike.
  m.def("segment_limit_problem", &tools::segmentLimitProblem, py::arg("seconds"));
  m.def("model_dir", [] { return python::Engine::instance().modelDir(); });
  m.def("library_dir", [] { return python::Engine::instance().libraryDir(); });

  // The base of kestrawl_vad.Detector, which checks the settings and adds the properties; push,
  // end and reset are called on it directly, with no Python frame between.
  py::class_<python::Detector>(m, "Detector")
      .def(py::init(&makeDetector), py::arg("sampling_rate"), py::arg("frame_size"), py::arg("threshold"),
           py::arg("min_silence_ms"), py::arg("speech_pad_ms"), py::arg("min_speech_ms"), py::arg("max_speech_s"),
           py::arg("analysis_rate"), py::arg("model"), py::arg("channel"))
      .def("push", &detectorPush, py::arg("chunk"),
           "push(chunk)\n\n"
           "Feed ``chunk`` (1-D, or 2-D frames x channels; float32, float64 or int16, any length) and\n"
           "answer the events it completed, in order (often none). A KeyboardInterrupt during a long\n"
           "chunk leaves what was fed of it in the stream (frames_fed): the events it completed come\n"
           "with the next push or end().")
      .def("end", &detectorEnd,
           "end()\n\n"
           "End the stream: analyse what is held, close a segment still open, answer the events.")
      .def(
          "reset", [](python::Detector& d) { python::withoutGil([&](python::SignalWatch&) { d.reset(); }); },
          "reset()\n\n"
          "Start over: a new stream from sample 0 with the current settings; nothing is reported for\n"
          "what was pushed since the last end().")
      // Without the GIL as reset(): after end() a setting makes the next stream's node.
      .def("_set_threshold",
           [](python::Detector& d, float threshold) {
             python::withoutGil([&](python::SignalWatch&) { d.setThreshold(threshold); });
           })
      .def("_set_min_silence_ms",
           [](python::Detector& d, int ms) {
             python::withoutGil([&](python::SignalWatch&) { d.setMinSilenceDurationMs(ms); });
           })
      .def("_load_model", &detectorLoadModel, py::arg("model"))
      .def_property_readonly("frames_fed", &python::Detector::framesFed,
                             "Frames of audio pushed in the current stream.")
      .def_property_readonly("analysis_rate", &python::Detector::analysisRate,
                             "The rate the network analyses at: 16000 or 8000.")
      .def_property_readonly("_threshold", [](const python::Detector& d) { return static_cast<float>(d.threshold()); })
      .def_property_readonly("_min_silence_ms", &python::Detector::minSilenceDurationMs)
      .def_property_readonly("_model_path", &python::Detector::modelPath);

  m.def("read_audio", &readAudio, py::arg("path"), py::arg("sampling_rate"), py::arg("channel"), py::arg("mono"));
  m.def("save_audio", &saveAudio, py::arg("path"), py::arg("audio"), py::arg("sampling_rate"));
  m.def("format_result", &formatResult, py::arg("result_json"), py::arg("format"), py::arg("per_channel"));
}
