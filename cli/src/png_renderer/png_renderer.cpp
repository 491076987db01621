/*
 * Turns SVG bytes into PNG bytes behind a C interface. The exported kestrawl_png_render calls
 * render, which loads the document into librsvg, paints it on a cairo surface in memory and
 * gathers the encoded PNG in a string. Failures travel as exceptions up to the exported function,
 * which turns them into an answer of 0 and a text.
 */
#include "png_renderer.h"

#include <librsvg/rsvg.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Returns null when malloc fails, so the caller can see an answer of 0 with `*error` still null.
char* copyOf(const std::string& text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// The PNG of `svg`; std::runtime_error with the reason.
std::string render(const char* svg, size_t size) {
  GError* error = nullptr;
  // Copies the GError's text before freeing it. The pointer is not reset, so call this once at
  // most and throw the result.
  const auto fail = [&error](const char* what) {
    std::string reason = error ? error->message : "unknown reason";
    if (error) g_error_free(error);
    return std::runtime_error(std::string(what) + ": " + reason);
  };
  std::unique_ptr<RsvgHandle, void (*)(gpointer)> handle(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg), size, &error), g_object_unref);
  if (!handle) throw fail("the picture");
  gdouble width = 0, height = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &width, &height)) width = 1200, height = 400;
  std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)),
      cairo_surface_destroy);
  // cairo returns a surface object even when it could not make one; the status tells, not a null
  // pointer.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cairo has no room for it");
  std::unique_ptr<cairo_t, void (*)(cairo_t*)> cairo(cairo_create(surface.get()), cairo_destroy);
  const RsvgRectangle viewport{0, 0, width, height};
  if (!rsvg_handle_render_document(handle.get(), cairo.get(), &viewport, &error)) throw fail("rendering");
  std::string png;
  // cairo may deliver the PNG in several pieces; they are appended in the order they come.
  const auto append = [](void* into, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(into)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  };
  if (cairo_surface_write_to_png_stream(surface.get(), append, &png) != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error("cairo could not encode it");
  }
  return png;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int kestrawl_png_render(const char* svg, size_t size, char** png,
                                                                          size_t* pngSize, char** error) {
  *png = nullptr;
  *pngSize = 0;
  *error = nullptr;
  try {
    // The bytes move into malloc memory because kestrawl_png_free releases them with free. An
    // empty result still asks for one byte, since malloc(0) may return null and would read as a
    // failure.
    const std::string bytes = render(svg, size);
    *png = static_cast<char*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (*png == nullptr) throw std::runtime_error("no memory for the PNG");
    std::memcpy(*png, bytes.data(), bytes.size());
    *pngSize = bytes.size();
    return 1;
  } catch (const std::exception& e) {
    *error = copyOf(e.what());
  }
  return 0;
}

extern "C" __attribute__((visibility("default"))) void kestrawl_png_free(char* buffer) { std::free(buffer); }
