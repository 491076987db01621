// The interactive --plot page in a real browser (Debian's chromium, headless): it loads offline
// without a script error, uPlot draws its charts, and the segments it lists are the program's.
// Where chromium is absent the test is skipped with the reason; scripts/setup installs it.
#include <gtest/gtest.h>

#include <regex>

#include "vad_cli.h"

namespace kestrawl::testing {
namespace {

struct Page {
  std::string dom;
  std::string log;  // chromium's log, console messages included
};

// The page after its scripts ran; nullopt when there is no chromium here.
std::optional<Page> loadInChromium(const std::string& page, const ScratchDir& dir) {
  const std::string script =
      "command -v chromium >/dev/null || exit 127\n"
      "exec chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir='" +
      dir.path("profile") + "' --enable-logging=stderr --v=0 --virtual-time-budget=10000 --dump-dom 'file://" + page +
      "'";
  const ProcessResult run = runProcess("/bin/sh", {"-c", script});
  if (run.exitCode == 127) return std::nullopt;
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return Page{run.out, run.err};
}

TEST(PlotPage, LoadsWithoutErrorsAndShowsTheProgramsSegments) {
  ScratchDir dir;
  const std::string meeting = dataPath("../../samples/meeting_48k.wav");
  const ProcessResult run = runVad({"--quiet", "--format", "json", "--plot", dir.path("m.html"), meeting});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string html = readBytes(dir.path("m.html"));
  // Offline: nothing is fetched from anywhere.
  EXPECT_EQ(html.find("src=\"http"), std::string::npos);
  EXPECT_EQ(html.find("href=\"http"), std::string::npos);
  EXPECT_NE(html.find("uPlot (v1.6.32)"), std::string::npos) << "the pinned uPlot is embedded";

  const auto page = loadInChromium(dir.path("m.html"), dir);
  if (!page) GTEST_SKIP() << "chromium is missing: scripts/setup installs it (Debian package chromium)";
  EXPECT_NE(page->dom.find("data-status=\"ready\""), std::string::npos) << page->dom.substr(0, 2000);
  EXPECT_NE(page->dom.find("<pre id=\"errors\"></pre>"), std::string::npos) << "a script error on the page";
  EXPECT_EQ(page->log.find("Uncaught"), std::string::npos) << page->log;
  EXPECT_NE(page->dom.find("class=\"uplot"), std::string::npos) << "uPlot drew no chart";

  const std::regex row("<tr><td>(\\d+)</td><td>([0-9.]+)</td><td>([0-9.]+)</td>");
  std::vector<std::string> shown, reported;
  for (auto it = std::sregex_iterator(page->dom.begin(), page->dom.end(), row); it != std::sregex_iterator(); ++it)
    shown.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
  const auto segments = nlohmann::json::parse(run.out).at("segments");
  char text[64];
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::snprintf(text, sizeof text, "%zu %.3f %.3f", i + 1, segments[i].at("start").get<double>(),
                  segments[i].at("end").get<double>());
    reported.push_back(text);
  }
  EXPECT_EQ(shown, reported);
}

}  // namespace
}  // namespace kestrawl::testing
