// uPlot's minified script and style sheet, embedded at build time from the pinned package that
// scripts/setup provisions (cli/CMakeLists.txt checks their sha512). MIT licence: LICENSE.uplot.
#pragma once

#include <cstddef>

namespace kestrawl::tools {

extern const char kUplotJs[];
extern const std::size_t kUplotJsSize;
extern const char kUplotCss[];
extern const std::size_t kUplotCssSize;
extern const char kUplotLicense[];
extern const std::size_t kUplotLicenseSize;

}  // namespace kestrawl::tools
