// _kestrawl_vad: the compiled half of the kestrawl_vad package. The package's Python half
// (kestrawl_vad/__init__.py) checks the arguments and shapes the results; this half runs the
// engine, with the GIL released while it works.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

#include "audio_files.h"
#include "audio_source.h"
#include "file_analysis.h"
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
  }
}

py::str analyzeFile(const std::string& path, double threshold, int minSilenceMs, int speechPadMs, int minSpeechMs,
                    int frameSize, int analysisRate, bool analysisRateGiven, const std::string& model,
                    std::optional<unsigned> channel, bool eachChannel) {
  python::FileAnalysisOptions options;
  options.threshold = threshold;
  options.minSilenceMs = minSilenceMs;
  options.speechPadMs = speechPadMs;
  options.minSpeechMs = minSpeechMs;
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

py::array_t<float> readAudio(const std::string& path, std::uint32_t rate, std::optional<unsigned> channel) {
  python::DecodedAudio decoded;
  {
    py::gil_scoped_release released;
    try {
      decoded = python::readAudio(path, rate, channel);
    } catch (const tools::InputError& e) {
      throw tools::InputError("cannot read '" + path + "': " + e.what());
    }
  }
  return toArray(std::move(decoded.samples));
}

// `audio`: C-contiguous float32, frames × channels.
void saveAudio(const std::string& path, const py::array_t<float, py::array::c_style>& audio, std::uint32_t rate) {
  const auto frames = static_cast<std::size_t>(audio.shape(0));
  const auto channels = static_cast<unsigned>(audio.ndim() == 2 ? audio.shape(1) : 1);
  const float* data = audio.data();
  py::gil_scoped_release released;
  python::saveAudio(path, data, frames, channels, rate);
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
        py::arg("speech_pad_ms"), py::arg("min_speech_ms"), py::arg("frame_size"), py::arg("analysis_rate"),
        py::arg("analysis_rate_given"), py::arg("model"), py::arg("channel"), py::arg("each_channel"));
  m.def("read_audio", &readAudio, py::arg("path"), py::arg("sampling_rate"), py::arg("channel"));
  m.def("save_audio", &saveAudio, py::arg("path"), py::arg("audio"), py::arg("sampling_rate"));
  m.def("format_result", &formatResult, py::arg("result_json"), py::arg("format"), py::arg("per_channel"));
}
