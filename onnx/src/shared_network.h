// SharedNetwork: one loaded model, immutable, shared by every ModelInstance in the process that
// loads the same bytes.
//
// Main idea: a host may run a thousand VAD nodes on one network. What a model is (its bytes, its
// declared inputs and outputs, the Silero executor's weights and FFT plan, the ONNX Runtime
// session) exists once per distinct content; each instance holds a reference and only its own
// working memory (model_instance.cpp). obtain() finds the network already loaded for equal bytes
// (the embedded network of every node, or files with the same content) or loads a new one; the
// network is freed when its last holder lets go.
//
// What loading costs: the bytes are copied and their SHA-256 taken. A known release
// (silero/known_networks.h) needs no parse, no recognition, no ONNX Runtime session and no check
// against it: its first load reads the network out of its bytes and lays out the weights (a few
// milliseconds), and every later load is a lookup: a memory comparison of the bytes, or for bytes
// the build hashed (vouched_bytes.h) not even that. Any other model is parsed and gets its session
// at once (which also proves ONNX Runtime loads it), and, when the Silero executor may run it, the
// executor is checked against that session once. The Silero part is built on first use, the
// session of a known release on the first prediction that needs it (which a model instance's trial
// run makes happen on the loading thread).
//
// Threads: [any thread]. obtain() takes a lock for the lookup; the lazily built parts are built
// once, under a lock of their own, by whichever thread asks first. The prediction path reaches
// session() only on the first prediction that the Silero executor does not cover on a network
// that has it (model_instance.h); loads and trials call everything else.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "aligned_array.h"
#include "model_interface.h"

struct OrtSession;

namespace kestrawl::extensions::onnx {

namespace silero {
class SileroModel;
struct KnownNetwork;
}  // namespace silero

class SharedNetwork {
 public:
  // The network for `bytes`, loadable or not (loadError()).
  static std::shared_ptr<const SharedNetwork> obtain(std::string_view bytes);
  // How many distinct networks are alive in the process (for tests and benchmarks).
  static std::size_t alive();

  ~SharedNetwork();
  SharedNetwork(const SharedNetwork&) = delete;
  SharedNetwork& operator=(const SharedNetwork&) = delete;

  // Why ONNX Runtime does not load the bytes (empty when it does, or when it was not asked: a
  // known release). Nothing below but silero() may be used then.
  const std::string& loadError() const { return loadError_; }
  const ModelInterface& interface() const { return interface_; }
  // The release these bytes are ("Silero VAD v5.0"), or empty.
  const std::string& knownRelease() const { return knownRelease_; }
  std::size_t size() const { return bytes_.size(); }
  // The model's bytes, a copy the network keeps for its life.
  std::string_view bytes() const { return {bytes_.data(), bytes_.size()}; }
  bool hasSession() const;

  // The Silero network the executor runs, or null with `why`; when it runs some of the sample
  // rates only, `why` says why not the others. Built (and, for a model that is not
  // a known release, checked against ONNX Runtime) on the first call. The graph is recognised
  // even when ONNX Runtime does not load the bytes, so that the reason names what is wrong with
  // it as a Silero network.
  const silero::SileroModel* silero(std::string& why) const;
  // The session, created on the first call; std::runtime_error with ONNX Runtime's reason.
  OrtSession* session() const;

 private:
  explicit SharedNetwork(std::string_view bytes);
  bool equals(std::string_view bytes) const;
  // Whether this network is the known release whose SHA-256 is `sha256`.
  bool isRelease(const std::optional<std::string>& sha256) const;

  // An AlignedArray: a model is megabytes, whose pages the kernel maps at once.
  AlignedArray<char> bytes_;
  const silero::KnownNetwork* known_ = nullptr;
  std::string knownRelease_;
  std::string loadError_;
  ModelInterface interface_;

  mutable std::mutex partsMutex_;
  mutable bool sileroBuilt_ = false;
  mutable std::unique_ptr<silero::SileroModel> silero_;
  mutable std::string sileroWhy_;
  struct Session;
  mutable std::unique_ptr<Session> session_;
};

}  // namespace kestrawl::extensions::onnx
