#include "kestrawl/extension_loader.h"

#include <dlfcn.h>

#include <stdexcept>
#include <vector>

namespace kestrawl {

namespace {

bool isIdentifier(const std::string& s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!alpha(s[0])) return false;
  for (char c : s)
    if (!alpha(c) && !digit(c)) return false;
  return true;
}

}  // namespace

std::string ExtensionLoader::mangleEntryPoint(const std::string& qualifiedName) {
  std::vector<std::string> parts;
  std::string rest = qualifiedName;
  if (rest.rfind("::", 0) == 0) rest.erase(0, 2);  // a leading global qualifier
  for (std::size_t pos; (pos = rest.find("::")) != std::string::npos; rest.erase(0, pos + 2))
    parts.push_back(rest.substr(0, pos));
  parts.push_back(rest);
  for (const auto& part : parts)
    if (!isIdentifier(part))
      throw std::invalid_argument("ExtensionLoader: \"" + qualifiedName +
                                  "\" is not a qualified name of identifiers (a::b::f)");
  // Itanium C++ ABI: a nested name is N <length><identifier>... E; "v" is the empty parameter list.
  std::string symbol = "_Z";
  if (parts.size() > 1) symbol += "N";
  for (const auto& part : parts) symbol += std::to_string(part.size()) + part;
  if (parts.size() > 1) symbol += "E";
  return symbol + "v";
}

LoadedLibrary ExtensionLoader::load(const std::string& path, const std::string& entryPoint) {
  LoadedLibrary library{path, entryPoint, mangleEntryPoint(entryPoint), nullptr};
  // RTLD_NODELETE: the library's code must outlive every object it created, whoever drops the
  // handle; RTLD_LOCAL keeps its symbols out of the global namespace.
  library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library.handle) {
    const char* reason = dlerror();
    throw std::runtime_error("ExtensionLoader: cannot open \"" + path + "\": " + (reason ? reason : "unknown reason"));
  }
  dlerror();
  void* symbol = dlsym(library.handle, library.symbol.c_str());
  if (!symbol) {
    throw std::runtime_error("ExtensionLoader: \"" + path + "\" does not export the entry point " + entryPoint +
                             " (symbol " + library.symbol + ")");
  }
  using EntryPoint = void (*)();
  reinterpret_cast<EntryPoint>(symbol)();
  return library;
}

}  // namespace kestrawl
