// Logger: the host's process-wide log, one line of text per call.
//
// Lines go to a sink; the default sink writes "[error] text" / "[info] text" / "[debug] text" to
// standard error, one write per line, building nothing on the heap. A host installs its own sink
// with setSink (tests capture lines that way). Debug lines are dropped unless the minimum level
// is lowered to Debug.
//
// Threads: every operation is [any thread]. Logging takes no lock and allocates nothing of its
// own (the sink is read as in sdk/src/read_mostly.h); the line is handed to the sink on the
// calling thread, so a host that logs from its audio thread (the VAD node writes its latency line
// there) needs a sink that is quick and real-time safe, as the default one is apart from the
// write itself. The sink must be thread-safe itself when several threads log. Replacing the sink
// does not wait for lines in flight on other threads: an old sink may receive a line that started
// before setSink returned, so keep what it captures alive until those threads are quiet.
#pragma once

#include <functional>
#include <string_view>

namespace kestrawl {

class Logger {
 public:
  enum class Level { Debug = 0, Info = 1, Error = 2 };
  using Sink = std::function<void(Level level, std::string_view line)>;

  static void error(std::string_view line);
  static void info(std::string_view line);
  static void debug(std::string_view line);
  static void log(Level level, std::string_view line);

  // Installs `sink` (an empty function restores the default) and returns the previous one.
  static Sink setSink(Sink sink);
  // Lines below `level` are dropped before they reach the sink. Default: Info.
  static void setMinimumLevel(Level level);
  static Level getMinimumLevel();

  static const char* levelName(Level level);  // "error", "info", "debug"
};

}  // namespace kestrawl
