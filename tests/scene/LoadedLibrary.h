#pragma once
// The core library as a client loads it: dlopen, the exported renderer
// object, dlclose. And what such tests measure of the process.
#include <dlfcn.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "shared/interfaces/IVemoTracer.h"

namespace libtest {

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Whether the process's mapped size follows what the library maps: the
// address sanitizer keeps freed memory mapped on purpose, and the thread
// sanitizer maps memory of its own for each load.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMappingsFollowTheLibrary = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kMappingsFollowTheLibrary = false;
#else
inline constexpr bool kMappingsFollowTheLibrary = true;
#endif
#else
inline constexpr bool kMappingsFollowTheLibrary = true;
#endif

// Bytes of address space the process has mapped.
inline uint64_t MappedBytes() {
  std::ifstream maps("/proc/self/maps");
  uint64_t total = 0;
  std::string line;
  while (std::getline(maps, line)) {
    const uint64_t begin = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    const uint64_t end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
    total += end - begin;
  }
  return total;
}

struct Library {
  void* handle = nullptr;
  IVemoTracer* tracer = nullptr;

  explicit Library(const char* path = VEMO_CORE_LIBRARY_PATH) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    auto** exported = static_cast<IVemoTracer**>(dlsym(handle, "pVemoTracer"));
    tracer = exported ? *exported : nullptr;
  }
  ~Library() {
    if (handle) dlclose(handle);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
};

}  // namespace libtest
