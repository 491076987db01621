// Opening, at run time, a library this one depends on (ONNX Runtime, the graph reader), found the
// way the loader finds the libraries it links: by name, through this library's run path.
//
// dlopen searches the run path of the object that calls it, and a sanitizer runtime that
// intercepts dlopen makes itself the caller; so where the plain call fails, each directory of this
// library's own search path is tried by full path.
//
// Threads: [any thread].
#pragma once

#include <initializer_list>
#include <string>

namespace kestrawl::extensions::onnx {

// A handle of the first of `names` that opens (RTLD_NOW | RTLD_LOCAL), or null with `error` saying
// what each attempt answered.
void* openDependency(std::initializer_list<const char*> names, std::string& error);

}  // namespace kestrawl::extensions::onnx
