/*
 * Opens a library with dlopen in two rounds: each name as given, then each name joined to each
 * directory that dlinfo reports for the shared object holding this code. The first handle obtained
 * is returned open. error is written only when both rounds fail, with the dlerror texts that
 * attempt collected.
 */
#include "dependency_library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace kestrawl::extensions::onnx {

namespace {

// The directories the loader would search for a dependency of this library, in its order.
std::vector<std::string> ownSearchPath() {
  std::vector<std::string> directories;
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&ownSearchPath), &self) == 0 || self.dli_fname == nullptr) return directories;
  // RTLD_NOLOAD gives a handle only for an object already loaded; it still adds a reference, which
  // the dlclose below gives back.
  void* handle = ::dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return directories;
  Dl_serinfo size{};
  if (::dlinfo(handle, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    // Elements of max_align_t align the buffer for Dl_serinfo, and the + 1 rounds the division up.
    std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
    // The repeated size request fills dls_size and dls_cnt inside the buffer, which
    // RTLD_DI_SERINFO needs set.
    if (::dlinfo(handle, RTLD_DI_SERINFOSIZE, info) == 0 && ::dlinfo(handle, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned int k = 0; k < info->dls_cnt; ++k) {
        if (info->dls_serpath[k].dls_name != nullptr) directories.emplace_back(info->dls_serpath[k].dls_name);
      }
    }
  }
  ::dlclose(handle);
  return directories;
}

}  // namespace

void* openDependency(std::initializer_list<const char*> names, std::string& error) {
  std::string reasons;
  const auto attempt = [&](const std::string& file) -> void* {
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      reasons += (reasons.empty() ? "" : "; ") + (why != nullptr ? std::string(why) : file);
    }
    return library;
  };
  for (const char* name : names) {
    if (void* library = attempt(name)) return library;
  }
  // The loader searched the run path of whoever called dlopen; search ours.
  for (const std::string& directory : ownSearchPath()) {
    for (const char* name : names) {
      const std::string file = directory + "/" + name;
      // Skipping absent files keeps the reasons to real load failures.
      if (::access(file.c_str(), F_OK) != 0) continue;
      if (void* library = attempt(file)) return library;
    }
  }
  error = reasons;
  return nullptr;
}

}  // namespace kestrawl::extensions::onnx
