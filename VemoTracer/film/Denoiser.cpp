#include "VemoTracer/film/Denoiser.h"

#include "VemoTracer/film/FinalImageJob.h"

#include <string>

#include "VemoTracer/scene/FrameContext.h"
#include "platform/Module.h"
#include "platform/Utf.h"

namespace {

constexpr char kDenoiserFile[] = "libOpenImageDenoise.so.2";

bool gTried = false;
platform::DynamicLibrary* gDenoiser = nullptr;

}  // namespace

void LoadDenoiserLibrary() {
  if (gTried) return;
  const std::string corePath = platform::Utf16ToUtf8(gCorePath);
  const size_t slash = corePath.find_last_of("/\\:");
  // Only the core's own folder is searched: a bare name would let the loader
  // pick up any library of that name from the search path.
  if (slash == std::string::npos) return;
  gTried = true;
  auto* library = new platform::DynamicLibrary();
  if (library->Open(corePath.substr(0, slash + 1) + kDenoiserFile)) {
    gDenoiser = library;
  } else {
    delete library;
  }
}

void ReleaseDenoiserLibrary() {
  delete gDenoiser;
  gDenoiser = nullptr;
  gTried = false;
}

bool IsDenoiserAvailable() { return gDenoiser != nullptr; }

// Placeholders until the binding is complete.
const DenoiserApi* GetDenoiserApi() { return nullptr; }
void DenoiserSetup(FinalImageJob& job) { job.Failed = 1; }
void DenoiserRun(FinalImageJob&) {}
void DenoiserRelease(FinalImageJob&) {}
