// Loads the Corvalen library at run time, by path, and finds its routines by
// name, the way a host application does. Shared by the command-line host and
// the tests of the library boundary.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "../plugin/Corvalen.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#endif

namespace corvalen {

#if defined(_WIN32)
inline constexpr const char* kLibraryFileName = "Corvalen.dll";
#elif defined(__APPLE__)
inline constexpr const char* kLibraryFileName = "Corvalen.dylib";
#else
inline constexpr const char* kLibraryFileName = "Corvalen.so";
#endif

// The routines' types, calling convention included, from their own
// declarations.
using VersionFn = decltype(&::Version);
using FileDeleteFn = decltype(&::FileDelete);
using ScaleOBJModelFn = decltype(&::ScaleOBJModel);

// The folder of the running executable, with a trailing separator.
inline std::string ExecutableFolder() {
  std::string path(4096, '\0');
#if defined(_WIN32)
  const DWORD n =
      GetModuleFileNameA(nullptr, &path[0], static_cast<DWORD>(path.size()));
  path.resize(n);
  const std::size_t cut = path.find_last_of("\\/");
#else
#if defined(__APPLE__)
  // macOS has no /proc: the loader knows where the program is.
  std::uint32_t room = static_cast<std::uint32_t>(path.size());
  const ssize_t n = _NSGetExecutablePath(&path[0], &room) == 0
                        ? static_cast<ssize_t>(std::strlen(path.c_str()))
                        : 0;
#else
  const ssize_t n = readlink("/proc/self/exe", &path[0], path.size() - 1);
#endif
  path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t cut = path.find_last_of('/');
#endif
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

inline std::string DefaultLibraryPath() {
  return ExecutableFolder() + kLibraryFileName;
}

// One loaded copy of the library; unloaded when this goes out of scope.
class PluginLibrary {
 public:
  explicit PluginLibrary(const std::string& path) {
#if defined(_WIN32)
    handle_ = LoadLibraryA(path.c_str());
#else
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
  }
  ~PluginLibrary() { Unload(); }
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }

  void Unload() {
    if (handle_ == nullptr) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
    handle_ = nullptr;
  }

  // The routine `name`, or null when the library lacks it.
  template <class Fn>
  Fn Find(const char* name) const {
    if (handle_ == nullptr) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(
        GetProcAddress(static_cast<HMODULE>(handle_), name)));
#else
    return reinterpret_cast<Fn>(dlsym(handle_, name));
#endif
  }

  void* Symbol(const char* name) const { return Find<void*>(name); }

 private:
  void* handle_ = nullptr;
};

}  // namespace corvalen
