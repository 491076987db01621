#include "features/plot.h"

#include <librsvg/rsvg.h>

#include <memory>

#include "svg_plot.h"

namespace kestrawl::tools {

void PlotFeature::addOptions(CLI::App& app) {
  app.add_option("--plot", path,
                 "Draw each input: FILE.svg a picture, FILE.html an interactive page (zoom, pan, hover), "
                 "FILE.png the picture in pixels. Envelope, speech probability, threshold, numbered "
                 "segments, time axis. Several inputs: FILE-<input name>.<ext> each.")
      ->option_text("FILE");
}

void PlotFeature::check(const std::vector<std::string>& inputs, OutputFiles& files) const {
  if (path.empty()) return;
  if (!plotKindFor(path)) throw UsageError("--plot '" + path + "': the name must end in .svg, .html or .png");
  for (const std::string& input : inputs) files.claim(plotPathFor(path, input, inputs.size()), "--plot");
}

void PlotFeature::apply(StepOptions& steps) const {
  steps.plotPath = path;
  steps.svgToPng = svgToPng;
}

std::string svgToPng(const std::string& svg) {
  GError* error = nullptr;
  const auto fail = [&error](const char* what) {
    std::string reason = error ? error->message : "unknown reason";
    if (error) g_error_free(error);
    return OutputError(std::string("cannot draw the PNG: ") + what + ": " + reason);
  };
  std::unique_ptr<RsvgHandle, void (*)(gpointer)> handle(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error), g_object_unref);
  if (!handle) throw fail("the picture");
  gdouble width = 0, height = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &width, &height)) width = 1200, height = 400;
  std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)),
      cairo_surface_destroy);
  std::unique_ptr<cairo_t, void (*)(cairo_t*)> cairo(cairo_create(surface.get()), cairo_destroy);
  const RsvgRectangle viewport{0, 0, width, height};
  if (!rsvg_handle_render_document(handle.get(), cairo.get(), &viewport, &error)) throw fail("rendering");
  std::string png;
  const auto append = [](void* into, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(into)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  };
  if (cairo_surface_write_to_png_stream(surface.get(), append, &png) != CAIRO_STATUS_SUCCESS) {
    throw OutputError("cannot draw the PNG: cairo could not encode it");
  }
  return png;
}

}  // namespace kestrawl::tools
