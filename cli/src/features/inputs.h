// The inputs feature of kestrawl-vad: which audio is read and how. Options: the inputs, -r,
// --files-from, --raw-rate / --raw-channels / --raw-format, --channel, --each-channel, --block-ms.
// Threads: [main thread].
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

#include "audio_source.h"
#include "output_files.h"
#include "vad_session.h"

namespace kestrawl::tools {

struct InputsFeature {
  std::vector<std::string> arguments;
  bool recursive = false;
  std::string filesFrom;
  int rawRate = 0;
  int rawChannels = 1;
  std::string rawFormat = "s16";
  int channel = -1;
  bool eachChannel = false;
  double blockMs = 10.0;

  void addOptions(CLI::App& app);
  // The files to analyse, in order; UsageError when there are none or the list cannot be used.
  // `warnings` gets the link loops the walks of -r left out.
  std::vector<std::string> expand(std::vector<std::string>* warnings) const;
  // The inputs and the list of files are never written to.
  void protect(const std::vector<std::string>& inputs, OutputFiles& files) const;
  std::optional<RawFormat> raw() const;
  FeedOptions feed() const;
};

}  // namespace kestrawl::tools
