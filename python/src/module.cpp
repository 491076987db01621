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
#include "file_analysis.h"
#include "output_files.h"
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
  std::string json;
  {
    py::gil_scoped_release released;
    json = python::analyseFile(path, options);
  }
  return py::str(json);
}

py::str formatResult(const std::string& reportJson, const std::string& format, std::optional<bool> perChannel) {
  std::string text;
  {
    py::gil_scoped_release released;
    text = python::renderResult(reportJson, format, perChannel);
  }
  return py::str(text);
}

// A float32 array that owns `samples`, without a copy.
py::array_t<float> toArray(std::vector<float>&& samples) {
  auto* owned = new std::vector<float>(std::move(samples));
  py::capsule release(owned, [](void* p) { delete static_cast<std::vector<float>*>(p); });
  return py::array_t<float>({static_cast<py::ssize_t>(owned->size())}, {static_cast<py::ssize_t>(sizeof(float))},
                            owned->data(), release);
}

// The file read straight into a numpy array sized from its header (numpy's allocator, which
// asks for huge pages, so an hour of audio costs no more page faults than it must).
py::array_t<float> readAudio(const std::string& path, std::uint32_t rate, std::optional<unsigned> channel, bool mono) {
  const auto withPath = [&path](const tools::InputError& e) {
    return tools::InputError("cannot read '" + path + "': " + e.what());
  };
  std::unique_ptr<python::AudioFileReader> reader;
  std::optional<std::size_t> expected;
  {
    py::gil_scoped_release released;
    try {
      reader = std::make_unique<python::AudioFileReader>(path, rate, channel, mono);
    } catch (const tools::InputError& e) {
      throw withPath(e);
    }
    expected = reader->expectedFrames();
  }
  const auto channels = static_cast<py::ssize_t>(reader->channels());
  py::array_t<float> array;
  std::size_t frames = 0;
  if (expected) {
    array = py::array_t<float>({static_cast<py::ssize_t>(*expected), channels});
    float* out = array.mutable_data();
    py::gil_scoped_release released;
    try {
      frames = reader->readInto(out, *expected);
    } catch (const tools::InputError& e) {
      throw withPath(e);
    }
  } else {
    std::vector<float> samples;
    {
      py::gil_scoped_release released;
      try {
        samples = reader->readAll();
      } catch (const tools::InputError& e) {
        throw withPath(e);
      }
    }
    frames = samples.size() / static_cast<std::size_t>(channels);
    array = toArray(std::move(samples)).reshape({static_cast<py::ssize_t>(frames), channels});
  }
  if (frames != static_cast<std::size_t>(array.shape(0))) {
    // A file shorter than its header: the frames that arrived.
    array = py::array_t<float>(array[py::slice(0, static_cast<py::ssize_t>(frames), 1)]);
  }
  if (mono) return array.reshape({static_cast<py::ssize_t>(frames)});
  return array;
}

// `audio`: C-contiguous float32, frames × channels.
void saveAudio(const std::string& path, const py::array_t<float, py::array::c_style>& audio, std::uint32_t rate) {
  const auto frames = static_cast<std::size_t>(audio.shape(0));
  const auto channels = static_cast<unsigned>(audio.ndim() == 2 ? audio.shape(1) : 1);
  const float* data = audio.data();
  py::gil_scoped_release released;
  python::saveAudio(path, data, frames, channels, rate, {});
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

tools::VadSettings nodeSettings(int frameSize, float threshold, int minSilenceMs, int analysisRate,
                                const std::string& model) {
  tools::VadSettings settings;
  settings.frameSize = frameSize;
  settings.threshold = threshold;
  settings.minSilenceDurationMs = minSilenceMs;
  settings.analysisRate = analysisRate;
  try {
    settings.modelPath = python::Engine::instance().resolveModel(model);
  } catch (const std::runtime_error& e) {
    throw tools::NodeError(std::string("model: ") + e.what());
  }
  return settings;
}

// (segments as (start, end, closedAtEnd, channel) tuples in 16 kHz samples, probabilities as a
// lanes × frames float32 array or None, the end of the audio in 16 kHz samples, the analysis rate)
py::tuple analyseArray(const Samples& audio, std::uint32_t rate, int frameSize, float threshold, int minSilenceMs,
                       int speechPadMs, int minSpeechMs, int analysisRate, const std::string& model,
                       std::optional<unsigned> channel, bool eachChannel, bool probabilities) {
  python::ArrayOptions options;
  options.node = nodeSettings(frameSize, threshold, minSilenceMs, analysisRate, model);
  options.probabilities = probabilities;
  options.channel = channel;
  options.eachChannel = eachChannel;
  options.minSpeechMs = minSpeechMs;
  options.speechPadMs = speechPadMs;
  const python::ArrayLayout layout = layoutOf(audio, rate);
  python::ArrayResult result;
  {
    py::gil_scoped_release released;
    result = python::analyseArray(layout, options);
  }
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

// Events as (started, start, end, closedAtEnd) tuples in 16 kHz samples.
py::list eventList(const std::vector<tools::LaneEvent>& events) {
  py::list out;
  for (const tools::LaneEvent& e : events) out.append(py::make_tuple(e.started, e.start, e.end, e.closedAtEnd));
  return out;
}

std::unique_ptr<python::Detector> makeDetector(std::uint32_t rate, int frameSize, float threshold, int minSilenceMs,
                                               int speechPadMs, int minSpeechMs, int analysisRate,
                                               const std::string& model, std::optional<unsigned> channel) {
  tools::SpeechStreamOptions options;
  options.node = nodeSettings(frameSize, threshold, minSilenceMs, analysisRate, model);
  options.channel = channel;
  options.minSpeechMs = minSpeechMs;
  options.speechPadMs = speechPadMs;
  py::gil_scoped_release released;
  return std::make_unique<python::Detector>(rate, options);
}

py::list detectorPush(python::Detector& detector, const Samples& chunk) {
  const python::ArrayLayout layout = layoutOf(chunk, detector.inputRate());
  std::vector<tools::LaneEvent> events;
  // A chunk shorter than a frame at 16 kHz (32 ms) rarely completes one, and handing the GIL to
  // another thread and back costs more than its copy into the resampler.
  if (layout.frames * tools::kVadRate < static_cast<std::size_t>(detector.inputRate()) * 512) {
    events = detector.push(layout.samples, layout.frames, layout.channels);
  } else {
    py::gil_scoped_release released;
    events = detector.push(layout.samples, layout.frames, layout.channels);
  }
  return eventList(events);
}

py::list detectorEnd(python::Detector& detector) {
  std::vector<tools::LaneEvent> events;
  {
    py::gil_scoped_release released;
    events = detector.end();
  }
  return eventList(events);
}

void detectorLoadModel(python::Detector& detector, const std::string& model) {
  std::string path;
  try {
    path = python::Engine::instance().resolveModel(model);
  } catch (const std::runtime_error& e) {
    throw std::invalid_argument(std::string("model: ") + e.what());
  }
  const std::string embedded = python::Engine::instance().modelDir() + "/silero_vad_v5.onnx";
  py::gil_scoped_release released;
  detector.loadModel(path, embedded);
}

}  // namespace

PYBIND11_MODULE(_kestrawl_vad, m) {
  m.doc() = "The compiled half of kestrawl_vad; use the kestrawl_vad package.";

  py::tuple bases = py::make_tuple(py::handle(PyExc_OSError), py::handle(PyExc_ValueError));
  audioErrorType = PyErr_NewExceptionWithDoc(
      "kestrawl_vad.AudioError",
      "An audio input that cannot be read: missing, not audio, cut off before its first frame, or "
      "lacking the channel asked for. Both an OSError and a ValueError.",
      bases.ptr(), nullptr);
  if (!audioErrorType) throw py::error_already_set();
  m.add_object("AudioError", py::handle(audioErrorType));
  py::register_exception_translator(translateExceptions);

  m.def("analyze_file", &analyzeFile, py::arg("path"), py::arg("threshold"), py::arg("min_silence_ms"),
        py::arg("speech_pad_ms"), py::arg("min_speech_ms"), py::arg("max_speech_s"), py::arg("frame_size"),
        py::arg("analysis_rate"), py::arg("analysis_rate_given"), py::arg("model"), py::arg("channel"),
        py::arg("each_channel"));
  m.def("analyse_array", &analyseArray, py::arg("audio"), py::arg("sampling_rate"), py::arg("frame_size"),
        py::arg("threshold"), py::arg("min_silence_ms"), py::arg("speech_pad_ms"), py::arg("min_speech_ms"),
        py::arg("analysis_rate"), py::arg("model"), py::arg("channel"), py::arg("each_channel"),
        py::arg("probabilities"));
  m.def("model_dir", [] { return python::Engine::instance().modelDir(); });
  m.def("library_dir", [] { return python::Engine::instance().libraryDir(); });

  py::class_<python::Detector>(m, "Detector")
      .def(py::init(&makeDetector), py::arg("sampling_rate"), py::arg("frame_size"), py::arg("threshold"),
           py::arg("min_silence_ms"), py::arg("speech_pad_ms"), py::arg("min_speech_ms"), py::arg("analysis_rate"),
           py::arg("model"), py::arg("channel"))
      .def("push", &detectorPush, py::arg("chunk"))
      .def("end", &detectorEnd)
      .def("reset",
           [](python::Detector& d) {
             py::gil_scoped_release released;
             d.reset();
           })
      .def("set_threshold", [](python::Detector& d, float threshold) { d.setThreshold(threshold); })
      .def("set_min_silence_ms", [](python::Detector& d, int ms) { d.setMinSilenceDurationMs(ms); })
      .def("load_model", &detectorLoadModel, py::arg("model"))
      .def_property_readonly("frames_fed", &python::Detector::framesFed)
      .def_property_readonly("analysis_rate", &python::Detector::analysisRate)
      .def_property_readonly("threshold",
                             [](const python::Detector& d) { return static_cast<float>(d.settings().threshold); })
      .def_property_readonly("min_silence_ms",
                             [](const python::Detector& d) { return d.settings().minSilenceDurationMs; })
      .def_property_readonly("model_path", &python::Detector::modelPath);

  m.def("read_audio", &readAudio, py::arg("path"), py::arg("sampling_rate"), py::arg("channel"), py::arg("mono"));
  m.def("save_audio", &saveAudio, py::arg("path"), py::arg("audio"), py::arg("sampling_rate"));
  m.def("format_result", &formatResult, py::arg("result_json"), py::arg("format"), py::arg("per_channel"));
}
