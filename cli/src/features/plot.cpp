/*
 * Turns the plot option into checked output names and draws SVG text as PNG through a library
 * loaded at run time. The option is parsed first, then check refuses bad names and claims the
 * files, then apply hands the path and the PNG function to the per-input steps. Nothing is loaded
 * until that function is first called, so a run without a PNG does not need the library.
 */
#include "features/plot.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "png_renderer/png_renderer.h"
#include "svg_plot.h"
#include "vad_session.h"

namespace kestrawl::tools {

void PlotFeature::addOptions(CLI::App& app) {
  app.add_option("--plot", path,
                 "Draw each input: FILE.svg a picture, FILE.html an interactive page (zoom, pan, hover), "
                 "FILE.png the picture in pixels. Envelope, speech probability, threshold, numbered "
                 "segments, time axis. Several inputs: FILE-<input name>.<ext> each.")
      ->option_text("FILE");
}

// Claims one name per input before any drawing, so a bad extension or a refused name ends the run
// early. An empty path means the option was not given.
void PlotFeature::check(const std::vector<std::string>& inputs, OutputFiles& files) const {
  if (path.empty()) return;
  if (!plotKindFor(path)) throw UsageError("--plot '" + path + "': the name must end in .svg, .html or .png");
  for (const std::string& input : inputs) files.claim(plotPathFor(path, input, inputs.size()), "--plot");
}

void PlotFeature::apply(StepOptions& steps) const {
  steps.plotPath = path;
  // Passes the function itself, not a result; the library stays unopened here.
  steps.svgToPng = svgToPng;
}

namespace {

// The PNG renderer, opened on the first PNG: <dir of the program>/../lib, as the extension is.
struct PngRenderer {
  KestrawlPngRender render = nullptr;
  KestrawlPngFree release = nullptr;
  std::string error;  // why it cannot be opened
};

// The function-local static runs its initialiser once, and threads that arrive meanwhile wait for
// it. A failure is kept too: later calls get the same error without another attempt to open the
// library.
const PngRenderer& pngRenderer() {
  static const PngRenderer renderer = [] {
    PngRenderer opened;
    // Installed beside the extension.
    const std::string path =
        (std::filesystem::path(defaultExtensionPath()).parent_path() / KESTRAWL_PNG_RENDERER_LIBRARY).string();
    // Kept open for the process: the program may draw more pictures.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      // dlerror clears its message when read, so it is called once and kept; it may also return
      // null.
      const char* why = ::dlerror();
      opened.error = "the PNG renderer " + path + " cannot be opened: " + (why ? why : "unknown reason");
      return opened;
    }
    opened.render = reinterpret_cast<KestrawlPngRender>(::dlsym(library, KESTRAWL_PNG_RENDER_SYMBOL));
    opened.release = reinterpret_cast<KestrawlPngFree>(::dlsym(library, KESTRAWL_PNG_FREE_SYMBOL));
    // Both functions are required, because what render allocates is given back through release.
    if (opened.render == nullptr || opened.release == nullptr) opened.error = path + " is not the PNG renderer";
    return opened;
  }();
  return renderer;
}

}  // namespace

std::string svgToPng(const std::string& svg) {
  const PngRenderer& renderer = pngRenderer();
  if (!renderer.error.empty()) throw OutputError("cannot draw the PNG: " + renderer.error);
  char* png = nullptr;
  std::size_t size = 0;
  char* error = nullptr;
  const bool drawn = renderer.render(svg.data(), svg.size(), &png, &size, &error) != 0;
  // The bytes, and below them the error text, are copied into strings before the buffers are
  // released, since both pointers are dead afterwards.
  std::string out = drawn ? std::string(png, size) : std::string();
  const std::string reason = error != nullptr ? error : "unknown reason";
  renderer.release(png);
  renderer.release(error);
  if (!drawn) throw OutputError("cannot draw the PNG: " + reason);
  return out;
}

}  // namespace kestrawl::tools
