#include "probabilities_csv.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "output_format.h"

namespace kestrawl::tools {

void ProbabilityTable::add(std::int64_t frame, std::int64_t frameStart, float probability, int channel) {
  frames_.push_back({frame, frameStart, probability, channel});
}

void ProbabilityTable::finishInput(const std::string& file, const std::vector<Segment>& nodeSegments, bool perChannel) {
  const std::string name = csvField(file);
  // Frame order, then channel: the lanes of one frame arrive one after another, but a lane may
  // run a frame ahead of the next within one buffer.
  std::stable_sort(frames_.begin(), frames_.end(), [](const Frame& a, const Frame& b) {
    return a.frame != b.frame ? a.frame < b.frame : a.channel < b.channel;
  });
  std::map<int, std::vector<Segment>> byChannel;
  for (const Segment& s : nodeSegments) byChannel[s.channel].push_back(s);
  std::map<int, std::size_t> next;  // per channel: segments and frames are both in time order
  char row[160];
  for (const Frame& f : frames_) {
    const std::vector<Segment>& segments = byChannel[f.channel];
    std::size_t& n = next[f.channel];
    while (n < segments.size() && segments[n].endSample <= f.start) ++n;
    const bool speech = n < segments.size() && segments[n].startSample <= f.start;
    std::snprintf(row, sizeof row, ",%lld,%lld,%.6f,%.6f,%d", static_cast<long long>(f.frame),
                  static_cast<long long>(f.start), static_cast<double>(f.start) / kVadRate,
                  static_cast<double>(f.probability), speech ? 1 : 0);
    csv_ += name;
    csv_ += row;
    if (perChannel) csv_ += "," + std::to_string(f.channel);
    csv_ += '\n';
  }
  frames_.clear();
}

}  // namespace kestrawl::tools
