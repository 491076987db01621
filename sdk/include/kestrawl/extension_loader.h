// ExtensionLoader: how a host program loads a plug-in library and calls its entry point.
//
// The entry point is a static member function without arguments, named by its qualified C++
// name; the loader computes the symbol's Itanium C++ ABI name from it, so
// "kestrawl::extensions::silerovad::SileroVADExtension::load" is looked up as
// "_ZN8kestrawl10extensions9silerovad18SileroVADExtension4loadEv".
//
//   auto lib = ExtensionLoader::load("/usr/lib/libKestrawlSileroVAD.so",
//                                    "kestrawl::extensions::silerovad::SileroVADExtension::load");
//   auto ext = ExtensionManager::getInstance().findExtension("SileroVAD");
//
// A loaded library stays in the process until it exits (it is never unloaded): the extensions,
// factories and nodes it created, and their virtual tables, live in its code.
//
// Threads: [main thread].
#pragma once

#include <string>

namespace kestrawl {

struct LoadedLibrary {
  std::string path;
  std::string entryPoint;  // the qualified name
  std::string symbol;      // its mangled name
  void* handle = nullptr;  // the dynamic loader's handle
};

class ExtensionLoader {
 public:
  // Opens the library at `path` and calls `entryPoint`. std::runtime_error when the library does
  // not open (with the loader's reason) or does not export the entry point (with the symbol
  // name); std::invalid_argument for a name that is not a qualified identifier. An exception from
  // the entry point passes through.
  static LoadedLibrary load(const std::string& path, const std::string& entryPoint);

  // The Itanium ABI symbol of a static member (or namespace-scope) function `a::b::f()` taking no
  // arguments: "_ZN1a1b1fEv" (a single unqualified name gives "_Z1fv").
  static std::string mangleEntryPoint(const std::string& qualifiedName);
};

}  // namespace kestrawl
