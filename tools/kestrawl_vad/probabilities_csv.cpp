/*
 * Collects the speech probability of each frame while an input runs, then turns the frames into
 * CSV rows once its segments are known, adding input after input to one text. writeTextFile stores
 * a finished text and throws if it cannot.
 */
#include "probabilities_csv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "output_format.h"

namespace kestrawl::tools {

void ProbabilityTable::add(std::int64_t frame, std::int64_t frameStart, float probability) {
  frames_.push_back({frame, frameStart, probability});
}

void ProbabilityTable::finishInput(const std::string& file, const std::vector<Segment>& nodeSegments) {
  const std::string name = csvField(file);
  std::size_t next = 0;  // segments and frames are both in time order
  char row[128];
  for (const Frame& f : frames_) {
    while (next < nodeSegments.size() && nodeSegments[next].endSample <= f.start) ++next;
    // The end is exclusive: for a segment from 512 to 1536, the frames starting at 512 and 1024
    // get 1 and the one at 1536 gets 0.
    const bool speech = next < nodeSegments.size() && nodeSegments[next].startSample <= f.start;
    std::snprintf(row, sizeof row, ",%lld,%lld,%.6f,%.6f,%d\n", static_cast<long long>(f.frame),
                  static_cast<long long>(f.start), static_cast<double>(f.start) / kVadRate,
                  static_cast<double>(f.probability), speech ? 1 : 0);
    csv_ += name;
    csv_ += row;
  }
  frames_.clear();
}

void writeTextFile(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw std::runtime_error("cannot write '" + path + "': " + std::strerror(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Closed even after a short write, so the handle is released before the throw.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) throw std::runtime_error("cannot write '" + path + "': " + std::strerror(errno));
}

}  // namespace kestrawl::tools
