// libKestrawlPngRenderer: an SVG document drawn to PNG bytes with librsvg and cairo, for
// kestrawl-vad --plot FILE.png.
//
// Why a library of its own: librsvg brings 60 shared libraries (glib, cairo, pango, harfbuzz,
// fontconfig, ...), and the dynamic loader and their page faults were most of a short run of the
// program. kestrawl-vad opens this library (dlopen, by the path beside its own libraries) the first
// time a PNG is asked for, so a run that draws none never loads them.
//
// The door is C, so that nothing but plain bytes crosses it: no C++ exception, no allocator.
// Threads: [any thread]; calls may run at once.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The name kestrawl-vad opens and the symbols it looks up.
#define KESTRAWL_PNG_RENDERER_LIBRARY "libKestrawlPngRenderer.so"
#define KESTRAWL_PNG_RENDER_SYMBOL "kestrawl_png_render"
#define KESTRAWL_PNG_FREE_SYMBOL "kestrawl_png_free"

// Draws the `size` bytes of `svg` at its intrinsic size (1200 x 400 pixels when it has none). On
// success answers 1 with the PNG in `*png` (`*pngSize` bytes); on failure 0 with the reason in
// `*error`. Either buffer goes back through kestrawl_png_free.
int kestrawl_png_render(const char* svg, size_t size, char** png, size_t* pngSize, char** error);
void kestrawl_png_free(char* buffer);

typedef int (*KestrawlPngRender)(const char*, size_t, char**, size_t*, char**);
typedef void (*KestrawlPngFree)(char*);

#ifdef __cplusplus
}
#endif
