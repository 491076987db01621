// --plot through the built program, drawn by a real renderer: rsvg-convert (Debian librsvg2-bin)
// turns the SVG into a PNG, which is checked for the picture's parts where they belong: the
// segments' shade inside the speech and not in the pauses, the probability curve, the envelope.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>

#include "vad_cli.h"

namespace kestrawl::testing {
namespace {

struct Picture {
  png_uint_32 width = 0, height = 0;
  std::vector<png_byte> rgb;
  bool is(png_uint_32 x, png_uint_32 y, int r, int g, int b) const {
    const png_byte* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return std::abs(p[0] - r) <= 4 && std::abs(p[1] - g) <= 4 && std::abs(p[2] - b) <= 4;
  }
  int countInColumn(png_uint_32 x, png_uint_32 top, png_uint_32 bottom, int r, int g, int b) const {
    int n = 0;
    for (png_uint_32 y = top; y < bottom && y < height; ++y) n += is(x, y, r, g, b);
    return n;
  }
  // Pixels where red clearly leads: the probability curve, also where it is anti-aliased.
  int reddishInColumn(png_uint_32 x, png_uint_32 top, png_uint_32 bottom) const {
    int n = 0;
    for (png_uint_32 y = top; y < bottom && y < height; ++y) {
      const png_byte* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      n += p[0] > p[1] + 40 && p[0] > p[2] + 40;
    }
    return n;
  }
};

Picture readPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Picture picture;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return picture;
  image.format = PNG_FORMAT_RGB;
  picture.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) return picture;
  picture.width = image.width;
  picture.height = image.height;
  return picture;
}

// Renders `svg` to PNG with rsvg-convert; an empty picture when it fails (a malformed file).
Picture render(const std::string& svg, const ScratchDir& dir) {
  const ProcessResult run = runProcess("/bin/sh", {"-c",
                                                   "command -v rsvg-convert >/dev/null || exit 127; "
                                                   "rsvg-convert -o '" +
                                                       dir.path("plot.png") + "' '" + svg + "'"});
  if (run.exitCode == 127) ADD_FAILURE() << "rsvg-convert is missing: scripts/setup installs librsvg2-bin";
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return readPng(dir.path("plot.png"));
}

constexpr int kShade[] = {0xcd, 0xec, 0xcd}, kWave[] = {0x3a, 0x6e, 0xa5};

png_uint_32 column(double seconds, double duration) { return static_cast<png_uint_32>(70 + seconds / duration * 1100); }

TEST(Plot, ARendererDrawsEachPartWhereItBelongs) {
  ScratchDir dir;
  const std::string meeting = dataPath("../../samples/meeting_48k.wav");
  const ProcessResult run = runVad({"--quiet", "--format", "json", "--plot", dir.path("m.svg"), meeting});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string svg = readBytes(dir.path("m.svg"));
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  EXPECT_LT(svg.size(), 200u * 1024);

  const Picture picture = render(dir.path("m.svg"), dir);
  ASSERT_EQ(picture.width, 1190u);
  const double duration = 950916.0 / 48000;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  const auto& segments = report.at("segments");
  ASSERT_EQ(segments.size(), 6u);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const double start = segments[i].at("start"), end = segments[i].at("end");
    const png_uint_32 inside = column((start + end) / 2, duration);
    EXPECT_GT(picture.countInColumn(inside, 40, 215, kShade[0], kShade[1], kShade[2]), 50) << "segment " << i;
    // Speech: the envelope is drawn, and the probability runs high, in the upper part of its band.
    int wave = 0, high = 0, columns = 0;
    for (png_uint_32 x = column(start, duration) + 2; x + 2 < column(end, duration); ++x, ++columns) {
      wave += picture.countInColumn(x, 40, 130, kWave[0], kWave[1], kWave[2]);
      high += picture.reddishInColumn(x, 130, 160) > 0;
    }
    EXPECT_GT(wave, 10 * columns) << "segment " << i;
    EXPECT_GT(high, columns * 3 / 4) << "segment " << i;
    if (i + 1 < segments.size()) {
      const double next = segments[i + 1].at("start");
      const png_uint_32 pause = column((end + next) / 2, duration);
      EXPECT_EQ(picture.countInColumn(pause, 40, 215, kShade[0], kShade[1], kShade[2]), 0) << "after segment " << i;
      EXPECT_GT(picture.reddishInColumn(pause, 200, 216), 0) << "after segment " << i;
      EXPECT_EQ(picture.reddishInColumn(pause, 130, 160), 0) << "after segment " << i;
    }
  }
}

TEST(Plot, AnHtmlPageAndOnePicturePerInput) {
  ScratchDir dir;
  const ProcessResult run =
      runVad({"--quiet", "--plot", dir.path("p.html"), dataPath("speech_16k.wav"), dataPath("speech_48k.wav")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const char* name : {"p-speech_16k.html", "p-speech_48k.html"}) {
    const std::string page = readBytes(dir.path(name));
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u) << name;
    // The page's data: the segment, numbered 1, in seconds (test_plot_page loads it in a browser).
    EXPECT_NE(page.find("\"segments\":[[1,1.056,4.128]]"), std::string::npos) << name;
  }
}

// .png is drawn by librsvg inside the program: the same picture, in pixels.
TEST(Plot, APngIsThePictureInPixels) {
  ScratchDir dir;
  const ProcessResult run = runVad({"--quiet", "--plot", dir.path("p.png"), dataPath("speech_16k.wav")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(readBytes(dir.path("p.png")).substr(0, 8), "\x89PNG\r\n\x1a\n");
  const Picture picture = readPng(dir.path("p.png"));
  ASSERT_EQ(picture.width, 1190u);
  EXPECT_GT(picture.countInColumn(column(2.6, 5.44), 40, 215, kShade[0], kShade[1], kShade[2]), 50);
  EXPECT_EQ(picture.countInColumn(column(0.5, 5.44), 40, 215, kShade[0], kShade[1], kShade[2]), 0);
}

TEST(Plot, AFileThatCannotBeWrittenIsNamed) {
  const ProcessResult run = runVad({"--quiet", "--plot", "/no/such/dir/p.svg", dataPath("speech_16k.wav")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("/no/such/dir/p.svg"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kestrawl::testing
