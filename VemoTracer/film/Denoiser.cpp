#include "VemoTracer/film/Denoiser.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "VemoTracer/core/CorePath.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/Film.h"
#include "VemoTracer/film/FinalImageJob.h"
#include "platform/Module.h"
#include "platform/Utf.h"
#include "shared/records/RenderSettings.h"

namespace {

constexpr char16_t kDenoiserFile[] = u"libOpenImageDenoise.so.2";
constexpr size_t kDenoiserFileChars = sizeof kDenoiserFile / sizeof kDenoiserFile[0] - 1;

// Formats and layout of the images handed to the filter: RGBA float pixels of
// which the filter reads and writes the first three.
constexpr size_t kPixelBytes = 16;

// The main image's light selection: no identifiers, every lobe, nothing denied.
constexpr uint32_t kMainIncludeId = 0;
constexpr uint32_t kMainExcludeId = 0;
constexpr int32_t kMainLobeMask = 127;
constexpr int32_t kMainLobeDenyMask = 0;

platform::DynamicLibrary* gDenoiserModule = nullptr;
DenoiserApi gApi;

template <class Fn>
bool Bind(platform::DynamicLibrary& library, Fn& slot, const char* name) {
  slot = library.Function<Fn>(name);
  return slot != nullptr;
}

bool BindAll(platform::DynamicLibrary& library, DenoiserApi& api) {
  bool ok = true;
  ok &= Bind(library, api.oidnNewDevice, "oidnNewDevice");
  ok &= Bind(library, api.oidnReleaseDevice, "oidnReleaseDevice");
  ok &= Bind(library, api.oidnSetDeviceBool, "oidnSetDeviceBool");
  ok &= Bind(library, api.oidnSetDeviceInt, "oidnSetDeviceInt");
  ok &= Bind(library, api.oidnCommitDevice, "oidnCommitDevice");
  ok &= Bind(library, api.oidnNewBuffer, "oidnNewBuffer");
  ok &= Bind(library, api.oidnGetBufferData, "oidnGetBufferData");
  ok &= Bind(library, api.oidnReleaseBuffer, "oidnReleaseBuffer");
  ok &= Bind(library, api.oidnNewFilter, "oidnNewFilter");
  ok &= Bind(library, api.oidnReleaseFilter, "oidnReleaseFilter");
  ok &= Bind(library, api.oidnSetFilterImage, "oidnSetFilterImage");
  ok &= Bind(library, api.oidnSetFilterBool, "oidnSetFilterBool");
  ok &= Bind(library, api.oidnSetFilterInt, "oidnSetFilterInt");
  ok &= Bind(library, api.oidnCommitFilter, "oidnCommitFilter");
  ok &= Bind(library, api.oidnExecuteFilter, "oidnExecuteFilter");
  return ok;
}

int32_t LobeMaskOf(const AovChannel& c) {
  return (c.Diffuse ? 1 : 0) | (c.Coat ? 2 : 0) | (c.Reflection ? 4 : 0) | (c.Transmission ? 8 : 0) |
         (c.SSS ? 16 : 0) | (c.Volumetric ? 32 : 0) | (c.Other ? 64 : 0);
}

int32_t LobeDenyMaskOf(const AovChannel& c) {
  return (c.DiffuseDeny ? 1 : 0) | (c.CoatDeny ? 2 : 0) | (c.ReflectionDeny ? 4 : 0) | (c.TransmissionDeny ? 8 : 0) |
         (c.SSSDeny ? 16 : 0) | (c.VolumetricDeny ? 32 : 0) | (c.OtherDeny ? 64 : 0);
}

// The first enabled channel of the kind that sees the same light as the main
// image, or -1. Only that one is a candidate: when the film lacks it (the
// elements are not kept), there is no guide rather than a black one.
int32_t FindGuideChannel(int32_t kind, const Film* sampler) {
  int32_t count = gSettings.NumChannels;
  if (count < 0) count = 0;
  if (count > kFilmOutputChannels) count = kFilmOutputChannels;
  for (int32_t i = 0; i < count; ++i) {
    const AovChannel& c = gSettings.Channels[i];
    if (c.type != kind || c.IncludeID != kMainIncludeId || c.ExcludeID != kMainExcludeId ||
        LobeMaskOf(c) != kMainLobeMask || LobeDenyMaskOf(c) != kMainLobeDenyMask || !c.ChannelEnabled)
      continue;
    if (sampler) {
      const FilmChannel& entry = sampler->Channels[i + 1];
      if (entry.Kind != kind || !entry.PrimaryBuffers[0]) return -1;
    }
    return i;
  }
  return -1;
}

size_t ImageBytes(const FinalImageJob& job) {
  return static_cast<size_t>(job.RowStride) * static_cast<size_t>(job.Height) * kPixelBytes;
}

void SetImage(const DenoiserApi& api, FinalImageJob& job, const char* name, DenoiserHandle buffer) {
  api.oidnSetFilterImage(job.Filter, name, buffer, kDenoiserFormatFloat3, static_cast<size_t>(job.Width),
                         static_cast<size_t>(job.Height), 0, kPixelBytes,
                         static_cast<size_t>(job.RowStride) * kPixelBytes);
}

// A guide buffer that the library cannot make leaves the guide out.
void SetupGuide(const DenoiserApi& api, FinalImageJob& job, int32_t kind, const char* name, DenoiserHandle& buffer,
                float*& pixels, int32_t& channel) {
  const int32_t found = FindGuideChannel(kind, job.Sampler);
  if (found < 0) return;
  buffer = api.oidnNewBuffer(job.Device, ImageBytes(job));
  if (buffer) pixels = static_cast<float*>(api.oidnGetBufferData(buffer));
  if (!pixels) return;
  channel = found;
  SetImage(api, job, name, buffer);
}

}  // namespace

void LoadDenoiserLibrary() {
  if (gDenoiserModule) return;
  // A path too long for the buffer would be cut inside a folder name and
  // point at an outer folder: no load then.
  const size_t length = platform::Utf16LengthBounded(gCorePath, kCorePathChars);
  if (length >= kCorePathChars) return;
  const std::u16string_view corePath(gCorePath, length);
  const size_t slash = corePath.find_last_of(u"/:\\");
  // Only the core's own folder is searched: a bare name would let the
  // loader take any library of that name from its search path.
  if (slash == std::u16string_view::npos) return;
  const size_t folderChars = slash + 1;
  if (folderChars + kDenoiserFileChars >= kCorePathChars) return;
  char16_t path[kCorePathChars];
  std::memcpy(path, gCorePath, folderChars * sizeof(char16_t));
  std::memcpy(path + folderChars, kDenoiserFile, (kDenoiserFileChars + 1) * sizeof(char16_t));

  auto* library = new platform::DynamicLibrary();
  DenoiserApi api{};
  if (library->Open(std::u16string_view(path, folderChars + kDenoiserFileChars)) && BindAll(*library, api)) {
    gApi = api;
    gDenoiserModule = library;
  } else {
    // Missing file or missing entry point alike: not loaded, tried again on
    // the next call, and no message.
    delete library;
  }
}

void ReleaseDenoiserLibrary() {
  delete gDenoiserModule;
  gDenoiserModule = nullptr;
  gApi = DenoiserApi{};
}

bool IsDenoiserAvailable() { return gDenoiserModule != nullptr; }

const DenoiserApi* GetDenoiserApi() { return gDenoiserModule ? &gApi : nullptr; }

void DenoiserSetup(FinalImageJob& job) {
  // Whatever an earlier set-up left is let go first.
  DenoiserRelease(job);
  job.AlbedoChannel = -1;
  job.NormalChannel = -1;
  job.DenoisePending.store(1);

  const DenoiserApi* api = GetDenoiserApi();
  // Device types outside 0..4 are not this library's; the image sizes come
  // from the film and must describe a real picture.
  const bool valid = job.DenoiseDevice >= 0 && job.DenoiseDevice <= 4 && job.Width > 0 && job.Height > 0 &&
                     job.RowStride >= job.Width;
  job.Device = api && valid ? api->oidnNewDevice(job.DenoiseDevice) : nullptr;
  if (!job.Device) {
    job.Failed.store(1);
    return;
  }
  api->oidnSetDeviceInt(job.Device, "numThreads", job.Threads);
  api->oidnCommitDevice(job.Device);

  job.Filter = api->oidnNewFilter(job.Device, "RT");
  if (!job.Filter) {
    job.Failed.store(1);
    return;
  }

  const size_t bytes = ImageBytes(job);
  job.ColorBuffer = api->oidnNewBuffer(job.Device, bytes);
  job.OutputBuffer = api->oidnNewBuffer(job.Device, bytes);
  if (job.ColorBuffer) job.ColorPixels = static_cast<float*>(api->oidnGetBufferData(job.ColorBuffer));
  if (job.OutputBuffer) job.OutputPixels = static_cast<float*>(api->oidnGetBufferData(job.OutputBuffer));
  if (!job.ColorPixels || !job.OutputPixels) {
    job.Failed.store(1);
    return;
  }

  SetImage(*api, job, "color", job.ColorBuffer);
  SetImage(*api, job, "output", job.OutputBuffer);
  api->oidnSetFilterBool(job.Filter, "hdr", true);
  if (job.HighQuality) api->oidnSetFilterInt(job.Filter, "quality", 5);

  SetupGuide(*api, job, AovChannelType::ALBEDO, "albedo", job.AlbedoBuffer, job.AlbedoPixels, job.AlbedoChannel);
  SetupGuide(*api, job, AovChannelType::NRM, "normal", job.NormalBuffer, job.NormalPixels, job.NormalChannel);
}

void DenoiserRun(FinalImageJob& job) {
  const DenoiserApi* api = GetDenoiserApi();
  const size_t bytes = ImageBytes(job);
  float* target = job.Copy ? job.Copy : job.Image;
  if (api && job.Filter && job.ColorPixels && job.OutputPixels && job.Image) {
    std::memcpy(job.ColorPixels, job.Image, bytes);
    // The filter writes three floats a pixel: the output starts as the
    // picture so that the fourth (alpha) comes through unchanged.
    std::memcpy(job.OutputPixels, job.Image, bytes);
    api->oidnCommitFilter(job.Filter);
    api->oidnExecuteFilter(job.Filter);
    std::memcpy(target, job.OutputPixels, bytes);
  } else if (job.Copy && job.Image) {
    // Nothing to run: the blend that follows must see the picture unchanged.
    std::memcpy(job.Copy, job.Image, bytes);
  }
  DenoiserRelease(job);
}

void DenoiserRelease(FinalImageJob& job) {
  const DenoiserApi* api = GetDenoiserApi();
  DenoiserHandle* buffers[] = {&job.ColorBuffer, &job.OutputBuffer, &job.AlbedoBuffer, &job.NormalBuffer};
  for (DenoiserHandle* buffer : buffers) {
    if (*buffer && api) api->oidnReleaseBuffer(*buffer);
    *buffer = nullptr;
  }
  if (job.Filter && api) api->oidnReleaseFilter(job.Filter);
  job.Filter = nullptr;
  if (job.Device && api) api->oidnReleaseDevice(job.Device);
  job.Device = nullptr;
  job.ColorPixels = nullptr;
  job.OutputPixels = nullptr;
  job.AlbedoPixels = nullptr;
  job.NormalPixels = nullptr;
  job.DenoisePending.store(0);
}
