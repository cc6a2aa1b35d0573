#pragma once
// Where our modules live, and libraries loaded at run time.
#include <string>

#include "platform/Path.h"

namespace platform {

// The full path of the executable or shared library that contains address;
// empty when no loaded module does.
std::string ModulePathOf(const void* address);

// The folder of that module, ending in "/"; empty when no loaded module
// contains address.
std::string ModuleFolderOf(const void* address);

// A shared library opened with dlopen (symbols resolved at once, kept local).
// A path with a "/" is opened as it stands, a bare name is searched for.
class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary() { Close(); }
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  bool Open(const PathArg& path);
  bool IsOpen() const { return handle_ != nullptr; }

  // The address of a symbol, or null (Error() tells why).
  void* Symbol(const char* name);

  template <class Fn>
  Fn Function(const char* name) {
    return reinterpret_cast<Fn>(Symbol(name));
  }

  void Close();

  // The loader's text for the last failure of Open or Symbol; empty if none.
  const std::string& Error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace platform
