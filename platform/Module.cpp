#include "platform/Module.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

namespace platform {
namespace {

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void TakeLoaderError(std::string& out, const char* fallback) {
  const char* e = dlerror();
  out = e ? e : fallback;
}

}  // namespace

std::string ModulePathOf(const void* address) {
  Dl_info info;
  struct link_map* map = nullptr;
  if (!address || dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || !map)
    return {};
  // The main program has an empty name in the loader's list.
  const char* name = map->l_name;
  if (!name || !*name) return ExecutablePath();
  if (name[0] == '/') return name;
  // Opened by a relative path: resolve it now.
  if (char* full = realpath(name, nullptr)) {
    std::string s(full);
    free(full);
    return s;
  }
  return name;
}

std::string ModuleFolderOf(const void* address) {
  std::string path = ModulePathOf(address);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(other.handle_), error_(std::move(other.error_)) {
  other.handle_ = nullptr;
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    error_ = std::move(other.error_);
    other.handle_ = nullptr;
  }
  return *this;
}

bool DynamicLibrary::Open(const PathArg& path) {
  Close();
  error_.clear();
  if (!path.valid() || path.str().empty()) {
    error_ = "invalid library path";
    return false;
  }
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) TakeLoaderError(error_, "cannot load library");
  return handle_ != nullptr;
}

void* DynamicLibrary::Symbol(const char* name) {
  if (!handle_ || !name) {
    error_ = handle_ ? "no symbol name" : "no library is open";
    return nullptr;
  }
  dlerror();  // clear a stale error
  void* p = dlsym(handle_, name);
  if (!p) TakeLoaderError(error_, "symbol is null");
  return p;
}

void DynamicLibrary::Close() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace platform
