#include "shared_network.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "graph/silero_graph.h"
#include "graph_reader.h"
#include "known_networks.h"
#include "runtime_environment.h"
#include "silero_binding.h"
#include "silero_cross_check.h"
#include "vouched_bytes.h"

namespace kestrawl::extensions::onnx {

namespace {

std::atomic<std::size_t> aliveNetworks{0};

// Every network alive in the process, by content. Entries of networks that are gone are dropped
// at the next lookup.
struct Registry {
  struct Entry {
    std::weak_ptr<const SharedNetwork> network;
    std::size_t size = 0;
    std::optional<std::size_t> hash;  // of the bytes, once a lookup of their size needed it
    const void* lastData = nullptr;   // where these bytes were last seen: the usual caller reuses them
  };
  std::mutex mutex;
  std::vector<Entry> entries;
};

Registry& registry() {
  static Registry* const r = new Registry();  // never destroyed: networks may outlive static destructors
  return *r;
}

}  // namespace

struct SharedNetwork::Session {
  Ort::Session session;
};

SharedNetwork::SharedNetwork(std::string_view bytes) : bytes_(bytes.size()) {
  if (!bytes.empty()) std::memcpy(bytes_.data(), bytes.data(), bytes.size());
  known_ = silero::knownNetwork(bytes);
  if (known_ != nullptr) {
    // A known release: its interface and network are known too; no parse, and no session until
    // one is needed.
    knownRelease_ = known_->name;
    interface_ = silero::interfaceOf(*known_);
  } else {
    // Anything else must load in ONNX Runtime now: that is the check that it is a model at all.
    try {
      session_ = std::make_unique<Session>(
          Session{Ort::Session(runtimeEnvironment(), bytes_.data(), bytes_.size(), sessionOptions())});
      interface_ = ModelInterface::of(session_->session);
    } catch (const std::exception& e) {
      session_.reset();
      loadError_ = e.what();
    }
  }
  ++aliveNetworks;
}

SharedNetwork::~SharedNetwork() { --aliveNetworks; }

std::size_t SharedNetwork::alive() { return aliveNetworks.load(); }

bool SharedNetwork::equals(std::string_view bytes) const {
  return bytes.size() == bytes_.size() && std::memcmp(bytes.data(), bytes_.data(), bytes.size()) == 0;
}

bool SharedNetwork::isRelease(const std::optional<std::string>& sha256) const {
  return sha256 && known_ != nullptr && *sha256 == known_->sha256;
}

std::shared_ptr<const SharedNetwork> SharedNetwork::obtain(std::string_view bytes) {
  Registry& r = registry();
  // Bytes the build hashed (a library's embedded network) are a known release's by that hash, so
  // finding their network compares no bytes: at a node's creation that comparison of megabytes
  // was most of its cost, under the lock every creating thread takes.
  const std::optional<std::string> vouched = vouchedSha256(bytes);
  // Hashes are taken only where two networks of one size must be told apart: a first load, or a
  // load of bytes of a size no live network has, hashes nothing.
  std::optional<std::size_t> hash;
  const auto find = [&]() -> std::shared_ptr<const SharedNetwork> {
    std::erase_if(r.entries, [](const Registry::Entry& e) { return e.network.expired(); });
    for (Registry::Entry& e : r.entries) {
      if (e.size != bytes.size()) continue;
      if (auto net = e.network.lock(); net && net->isRelease(vouched)) return net;
    }
    for (Registry::Entry& e : r.entries) {
      if (e.size != bytes.size() || e.lastData != bytes.data()) continue;
      if (auto net = e.network.lock(); net && net->equals(bytes)) return net;
    }
    for (Registry::Entry& e : r.entries) {
      if (e.size != bytes.size()) continue;
      auto net = e.network.lock();
      if (!net) continue;
      if (!hash) hash = std::hash<std::string_view>{}(bytes);
      if (!e.hash) e.hash = std::hash<std::string_view>{}(net->bytes());
      if (*e.hash == *hash && net->equals(bytes)) {
        e.lastData = bytes.data();
        return net;
      }
    }
    return nullptr;
  };
  {
    std::lock_guard lock(r.mutex);
    if (auto net = find()) return net;
  }
  // Loading takes milliseconds (a session: tens of them); other loads go on meanwhile.
  std::shared_ptr<const SharedNetwork> created(new SharedNetwork(bytes));
  std::lock_guard lock(r.mutex);
  if (auto net = find()) return net;  // another thread loaded the same bytes meanwhile
  r.entries.push_back({created, bytes.size(), hash, bytes.data()});
  return created;
}

bool SharedNetwork::hasSession() const {
  std::lock_guard lock(partsMutex_);
  return session_ != nullptr;
}

OrtSession* SharedNetwork::session() const {
  std::lock_guard lock(partsMutex_);
  if (!loadError_.empty()) throw std::runtime_error(loadError_);
  if (!session_) {
    session_ = std::make_unique<Session>(
        Session{Ort::Session(runtimeEnvironment(), bytes_.data(), bytes_.size(), sessionOptions())});
  }
  return session_->session;
}

const silero::SileroModel* SharedNetwork::silero(std::string& why) const {
  std::lock_guard lock(partsMutex_);
  if (!sileroBuilt_) {
    sileroBuilt_ = true;
    try {
      std::optional<silero::SileroTensors> tensors;
      if (loadError_.empty()) {
        tensors = silero::SileroTensors::find(interface_, sileroWhy_);
        if (!tensors) throw std::runtime_error(sileroWhy_);
      }
      // A known release is read out of its bytes; anything else (and a release whose layout does
      // not fit, which the tests rule out) is recognised from its graph.
      std::optional<silero::SileroNetwork> network;
      if (known_ != nullptr) network = silero::readLayout(known_->layout, bytes());
      if (!network) network = readSileroGraph(bytes(), sileroWhy_);
      if (!network) throw std::runtime_error(sileroWhy_);
      if (!loadError_.empty()) {
        std::string reason = "ONNX Runtime does not load it: " + loadError_;
        for (const std::string& r : network->refusals) reason += "; " + r;
        throw std::runtime_error(reason);
      }
      auto model = std::make_unique<silero::SileroModel>(*network, *tensors);
      if (knownRelease_.empty()) {
        // Not a release the tests hold to ONNX Runtime: check it against the session (which a
        // model that is not a known release always has).
        silero::crossCheck(*model, session_->session, interface_);
        if (model->branches().empty()) {
          std::string reasons;
          for (const std::string& r : model->refusals()) reasons += (reasons.empty() ? "" : "; ") + r;
          throw std::runtime_error(reasons);
        }
      }
      sileroWhy_.clear();
      for (const std::string& r : model->refusals()) sileroWhy_ += (sileroWhy_.empty() ? "" : "; ") + r;
      silero_ = std::move(model);
    } catch (const std::exception& e) {
      sileroWhy_ = e.what();
    }
  }
  why = sileroWhy_;
  return silero_.get();
}

}  // namespace kestrawl::extensions::onnx
