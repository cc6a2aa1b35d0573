#pragma once
// The stand-in denoising library (tools/denoiser_standin) for the film tests:
// its control functions, and a scope that installs it in a temporary core
// folder and loads it as the core would load the real one.
#include <cstring>
#include <filesystem>
#include <string>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/Denoiser.h"
#include "VemoTracer/scene/FileManager.h"
#include "platform/Module.h"
#include "platform/Utf.h"
#include "tests/util/TempFolder.h"
#include "tools/denoiser_standin/StandIn.h"

namespace filmtest {

#ifdef VEMO_DENOISER_STANDIN
inline constexpr const char* kStandin = VEMO_DENOISER_STANDIN;
inline constexpr const char* kBrokenStandin = VEMO_DENOISER_BROKEN;
#else
inline constexpr const char* kStandin = nullptr;
inline constexpr const char* kBrokenStandin = nullptr;
#endif

inline constexpr char kDenoiserLibraryName[] = "libOpenImageDenoise.so.2";

// The stand-in's own control functions, through a second handle on the same
// loaded file.
struct StandinControl {
  platform::DynamicLibrary library;
  void (*reset)() = nullptr;
  void (*setMode)(int) = nullptr;
  void (*failBuffer)(int) = nullptr;
  void (*getReport)(StandinReport*) = nullptr;

  bool Open(const char* path) {
    if (!library.Open(path)) return false;
    reset = library.Function<void (*)()>("standinReset");
    setMode = library.Function<void (*)(int)>("standinSetMode");
    failBuffer = library.Function<void (*)(int)>("standinFailBuffer");
    getReport = library.Function<void (*)(StandinReport*)>("standinGetReport");
    if (!reset || !setMode || !failBuffer || !getReport) return false;
    reset();
    return true;
  }
  StandinReport Report() const {
    StandinReport r{};
    getReport(&r);
    return r;
  }
};

// Keeps the core path and the binding as they were; Install puts a library
// under the denoiser's file name into the scope's folder and points the core
// path there.
class DenoiserScope {
 public:
  DenoiserScope() {
    std::memcpy(savedPath_, gCorePath, sizeof savedPath_);
    ReleaseDenoiserLibrary();
  }
  ~DenoiserScope() {
    ReleaseDenoiserLibrary();
    std::memcpy(gCorePath, savedPath_, sizeof savedPath_);
  }
  DenoiserScope(const DenoiserScope&) = delete;
  DenoiserScope& operator=(const DenoiserScope&) = delete;

  const testutil::TempFolder& Folder() const { return folder_; }

  static void Install(const char* library, const std::string& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(library, folder + "/" + kDenoiserLibraryName);
  }
  static void SetCorePath(const std::string& folder) {
    platform::CopyUtf16(gCorePath, platform::Utf8ToUtf16(folder + "/libVemoTracerAVX.so"));
  }
  // The working stand-in installed, its control open, the core's binding
  // loaded; false when any step failed.
  bool LoadStandin() {
    if (!kStandin || !folder_.Ok()) return false;
    Install(kStandin, folder_.Path());
    SetCorePath(folder_.Path());
    if (!control.Open(kStandin)) return false;
    LoadDenoiserLibrary();
    return GetDenoiserApi() != nullptr;
  }

  StandinControl control;

 private:
  char16_t savedPath_[kCorePathChars];
  testutil::TempFolder folder_;
};

}  // namespace filmtest
