#include "VemoTracer/film/ImageSaver.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>

#include "VemoTracer/film/Film.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ResultLevel.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/film/Cryptomatte.h"
#include "VemoTracer/film/Denoiser.h"
#include "VemoTracer/film/FilmChannelRows.h"
#include "VemoTracer/film/FilmLoops.h"
#include "VemoTracer/film/FilmResolve.h"
#include "VemoTracer/film/FinalImageJob.h"
#include "VemoTracer/film/OutputNames.h"
#include "VemoTracer/textures/ImageWriters.h"
#include "platform/Files.h"
#include "platform/Utf.h"
#include "platform/VirtualMemory.h"
#include "shared/interfaces/IVemoRenderCallback.h"
#include "shared/interfaces/IVemoTracer.h"
#include "shared/interfaces/NullRenderCallback.h"
#include "shared/memory/Pool.h"
#include "shared/records/RenderSettings.h"

// ---------------------------------------------------------------------------
// Row copy family
// ---------------------------------------------------------------------------
namespace {

struct ColorRowSource {
  const Film* Source;
  int32_t Channel;
  ResolveOptions Options;

  static void Resolve(void* context, void* row, int32_t y) {
    const auto& s = *static_cast<const ColorRowSource*>(context);
    auto* out = static_cast<float*>(row);
    if (gFrame.SpectralMode)
      ResolveRows(*s.Source, out, s.Channel, y, s.Options);
    else
      ResolveRowsAlt(*s.Source, out, s.Channel, y, s.Options);
  }
};

struct VectorRowSource {
  const Film* Source;
  int32_t Channel;
  bool Normalise;
  bool FirstEye;

  static void Resolve(void* context, void* row, int32_t y) {
    const auto& s = *static_cast<const VectorRowSource*>(context);
    ReadChannelRow(*s.Source, static_cast<float*>(row), s.Channel, y, s.Normalise, s.FirstEye);
  }
};

struct ScalarRowSource {
  const Film* Source;
  int32_t Channel;
  bool FirstEye;

  static void Resolve(void* context, void* row, int32_t y) {
    const auto& s = *static_cast<const ScalarRowSource*>(context);
    ReadScalarChannelRow(*s.Source, static_cast<float*>(row), s.Channel, y, s.FirstEye);
  }
};

// The film's resolvers write FilmWidth pixels whatever Count says, so the
// scratch row must hold that many.
bool RunCopy(const Film& film, int32_t threads, const RowCopyTarget& target, int32_t pixelBytes, bool invert,
             void (*resolve)(void*, void*, int32_t), void* context) {
  if (target.ScratchWidth < film.FilmWidth) return false;
  if (target.Rows > film.FilmHeight) return false;
  RowCopyJob job{};
  job.Resolve = resolve;
  job.Context = context;
  job.Scratch = target.Scratch;
  job.ScratchWidth = target.ScratchWidth;
  job.PixelBytes = pixelBytes;
  job.Rows = target.Rows;
  job.Count = target.Count;
  job.Destination = target.Destination;
  job.ColumnOffset = target.ColumnOffset;
  job.RowOffset = target.RowOffset;
  job.Stride = target.Stride;
  job.InvertScalar = invert;
  return CopyFilmRows(job, threads);
}

bool CopyColor(const Film& film, int32_t threads, const RowCopyTarget& target, int32_t channel,
               const ResolveOptions& options) {
  ColorRowSource source{&film, channel, options};
  return RunCopy(film, threads, target, 16, false, &ColorRowSource::Resolve, &source);
}

bool CopyVector(const Film& film, int32_t threads, const RowCopyTarget& target, int32_t channel, bool normalise,
                bool firstEye) {
  VectorRowSource source{&film, channel, normalise, firstEye};
  return RunCopy(film, threads, target, 16, false, &VectorRowSource::Resolve, &source);
}

bool CopyScalar(const Film& film, int32_t threads, const RowCopyTarget& target, int32_t channel, bool firstEye) {
  const bool alpha = channel >= 0 && channel < kFilmOutputChannels && film.Channels[channel + 1].Kind == 2;
  ScalarRowSource source{&film, channel, firstEye};
  return RunCopy(film, threads, target, 4, alpha, &ScalarRowSource::Resolve, &source);
}

}  // namespace

bool CopyColorRowsToDenoiser(const Film& film, int32_t threads, const RowCopyTarget& target, int32_t channel,
                             bool firstEye, bool applyColorGain) {
  ResolveOptions o;
  o.FirstEye = firstEye;
  o.ApplyColorGain = applyColorGain;
  return CopyColor(film, threads, target, channel, o);
}

bool CopyChannelRowsToDenoiser(const Film& film, int32_t threads, const RowCopyTarget& target, int32_t channel,
                               bool normalise, bool firstEye) {
  return CopyVector(film, threads, target, channel, normalise, firstEye);
}

bool CopyChannelRowsToElement(const Film& film, int32_t threads, const RowCopyTarget& target, int32_t channel,
                              bool normalise, bool firstEye) {
  return CopyVector(film, threads, target, channel, normalise, firstEye);
}

bool CopyScalarRowsToElement(const Film& film, int32_t threads, const RowCopyTarget& target, int32_t channel,
                             bool firstEye) {
  return CopyScalar(film, threads, target, channel, firstEye);
}

bool CopyAuxiliaryRows(const Film& film, int32_t threads, const RowCopyTarget& albedo, int32_t albedoChannel,
                       const RowCopyTarget& normal, int32_t normalChannel, bool firstEye) {
  bool ok = true;
  if (albedo.Destination) {
    ResolveOptions o;
    o.FirstEye = firstEye;
    o.ApplyColorGain = false;
    ok = CopyColor(film, threads, albedo, albedoChannel, o) && ok;
  }
  if (normal.Destination) ok = CopyVector(film, threads, normal, normalChannel, true, firstEye) && ok;
  return ok;
}

bool CopyColorRows(const Film& film, int32_t threads, const RowCopyTarget& target, const ResolveOptions& options) {
  return CopyColor(film, threads, target, kMainImageChannel, options);
}

bool CopyChannelRows(const Film& film, int32_t threads, const RowCopyTarget& target, int32_t channel, bool normalise,
                     bool firstEye) {
  return CopyVector(film, threads, target, channel, normalise, firstEye);
}

bool CopyScalarRows(const Film& film, int32_t threads, const RowCopyTarget& target, int32_t channel, bool firstEye) {
  return CopyScalar(film, threads, target, channel, firstEye);
}

bool CopyColorRowsToElement(const Film& film, int32_t threads, const RowCopyTarget& target, int32_t channel,
                            bool firstEye, const float* primaryFirefly, const float* causticFirefly,
                            bool applyColorGain) {
  ResolveOptions o;
  o.FirstEye = firstEye;
  o.PrimaryFirefly = primaryFirefly;
  o.CausticFirefly = causticFirefly;
  o.ApplyColorGain = applyColorGain;
  return CopyColor(film, threads, target, channel, o);
}

// ---------------------------------------------------------------------------
// Saving
// ---------------------------------------------------------------------------
namespace {

constexpr int32_t kChannelNameChars = 64;  // with the terminator

std::atomic<bool> gDenoiserWarned{false};

enum class ElementClass { None, Colour, Vector, Scalar, Cryptomatte };

ElementClass ClassOf(int32_t kind) {
  if (kind < 0 || kind > 24) return ElementClass::None;
  if (kind >= 22) return ElementClass::Cryptomatte;
  if (kind == 2 || kind == 3 || kind >= 19) return ElementClass::Scalar;
  if (kind >= 9) return ElementClass::Vector;
  return ElementClass::Colour;
}

bool IsLightCarrying(int32_t kind) { return kind == 0 || kind == 4 || kind == 6 || kind == 7 || kind == 8; }
bool IsGainClass(int32_t kind) { return ClassOf(kind) == ElementClass::Colour && kind != AovChannelType::ALBEDO; }

int32_t RoundUp8(int32_t v) { return (v + 7) & ~7; }

// Everything one call works with.
struct SaveContext {
  Film* Source;
  int32_t FrameSeed;
  IVemoRenderCallback* Callback;
  int32_t Threads;
  int32_t Width, Height, Border;
  int32_t RegionX, RegionY, RegionWidth, RegionHeight;
  int32_t ScratchWidth;
  uint64_t FramePixels;
  int32_t ChannelCount;
  float* Frame;
  void* Rows;
  CryptomatteNameRecord* Names;
  uint32_t NameCount;
  int32_t FireflyOn;
  void* FireflyPrimary;
  void* FireflyCaustic;
  uint64_t FireflyBytes;
  bool FirstEye;
};

const AovChannel& Element(int32_t i) { return gSettings.Channels[i]; }

int32_t ElementKind(int32_t i) { return Element(i).type; }

bool ElementEnabled(int32_t i) {
  return Element(i).ChannelEnabled != 0 && ClassOf(ElementKind(i)) != ElementClass::None;
}

bool GoesToOwnFile(int32_t i) {
  const int32_t share = gSettings.ChannelShare;
  if (share == SettingsChannelShare::SEPARATE) return true;
  if (share == SettingsChannelShare::AUTO) return Element(i).SeparateFile != 0;
  return false;
}

bool GoesToSharedFile(int32_t i) {
  const int32_t share = gSettings.ChannelShare;
  if (share == SettingsChannelShare::SAME) return true;
  if (share == SettingsChannelShare::AUTO) return Element(i).SeparateFile == 0;
  return false;
}

bool HalfElement(int32_t i) { return gSettings.HalfPrecision != 0 || Element(i).HalfFloat != 0; }

// Two elements see the same light when their id masks and lobe masks agree.
bool SameLightSelection(const SaveContext& c, int32_t a, int32_t b) {
  const FilmChannel& fa = c.Source->Channels[a + 1];
  const FilmChannel& fb = c.Source->Channels[b + 1];
  return Element(a).IncludeID == Element(b).IncludeID && Element(a).ExcludeID == Element(b).ExcludeID &&
         fa.LobeMask == fb.LobeMask && fa.LobeDenyMask == fb.LobeDenyMask;
}

int32_t FindGuide(const SaveContext& c, int32_t element, int32_t kind) {
  for (int32_t k = 0; k < c.ChannelCount; ++k)
    if (ElementKind(k) == kind && Element(k).ChannelEnabled && SameLightSelection(c, element, k)) return k;
  return -1;
}

// The element name as a channel prefix: the settings text may lack its
// terminator, and the name with its suffix must fit a channel name, so a
// longer name is cut (never inside a surrogate pair).
void ChannelName(char16_t* out, const AovChannel& element, const char16_t* suffix) {
  const size_t suffixLength = platform::Utf16Length(suffix);
  size_t n = platform::Utf16LengthBounded(element.name, kAovStringLength);
  const size_t room = kChannelNameChars - 1 - suffixLength;
  if (n > room) {
    n = room;
    if (n > 0 && element.name[n - 1] >= 0xD800 && element.name[n - 1] <= 0xDBFF) --n;
  }
  std::memcpy(out, element.name, n * sizeof(char16_t));
  std::memcpy(out + n, suffix, (suffixLength + 1) * sizeof(char16_t));
}

void DescribeChannel(ExrChannelDesc& d, const AovChannel& element, const char16_t* suffix, const void* pixels,
                     bool half, int32_t stride, int32_t offset) {
  ChannelName(d.Name, element, suffix);
  d.Pixels = pixels;
  d.Half = half ? 1 : 0;
  d.XStride = stride;
  d.Offset = offset;
}

RowCopyTarget RegionTarget(const SaveContext& c, void* destination) {
  RowCopyTarget t{};
  t.Scratch = c.Rows;
  t.ScratchWidth = c.ScratchWidth;
  t.Rows = c.RegionHeight;
  t.Count = c.RegionWidth;
  t.Destination = destination;
  t.ColumnOffset = c.RegionX;
  t.RowOffset = c.RegionY;
  t.Stride = c.Width;
  return t;
}

void LogSaving(const char16_t* path) {
  gVemoLog.Info()->AppendText(u"Saving <")->AppendText(path)->AppendText(u">\n")->End();
}

void LogNotWritten(const char16_t* path) {
  gVemoLog.Warning()->AppendText(u"Could not write <")->AppendText(path)->AppendText(u">\n")->End();
}

// The folders a file needs; the writer's failure reports a folder that
// cannot be made.
void CreateDirectoryPath(const char16_t* path) { platform::CreateParentFolders(platform::PathArg(path)); }

void ClearBytes(void* p, uint64_t bytes) { std::memset(p, 0, bytes); }

bool DenoiseAskedFor() {
  return gSettings.NoiseReductionAmount > 0.0f && gSettings.NoiseFilterType >= 0 && gSettings.NoiseFilterType <= 4;
}

// --- Element denoising -------------------------------------------------------

// A library buffer of the frame's size with its pixel memory, or nothing.
struct DenoiserImage {
  void* Buffer = nullptr;
  void* Data = nullptr;
};

void DenoiseElement(SaveContext& c, int32_t element, float* pixels) {
  const DenoiserApi* api = GetDenoiserApi();
  if (!api || !DenoiseAskedFor()) return;
  const size_t bytes = static_cast<size_t>(c.FramePixels * 16);
  const size_t width = static_cast<size_t>(c.Width);
  const size_t height = static_cast<size_t>(c.Height);

  void* device = api->oidnNewDevice(gSettings.NoiseFilterType);
  if (!device) return;
  api->oidnSetDeviceInt(device, "numThreads", c.Threads);
  api->oidnCommitDevice(device);
  void* filter = api->oidnNewFilter(device, "RT");

  auto newImage = [&](DenoiserImage& image) {
    image.Buffer = api->oidnNewBuffer(device, bytes);
    image.Data = image.Buffer ? api->oidnGetBufferData(image.Buffer) : nullptr;
  };
  DenoiserImage color, output, albedo, normal;
  newImage(color);
  newImage(output);

  bool ran = false;
  if (filter && color.Data && output.Data) {
    std::memcpy(color.Data, pixels, bytes);
    // The library writes three floats a pixel: alpha keeps the element's.
    std::memcpy(output.Data, pixels, bytes);
    api->oidnSetFilterImage(filter, "color", color.Buffer, kDenoiserFormatFloat3, width, height, 0, 16, width * 16);
    api->oidnSetFilterImage(filter, "output", output.Buffer, kDenoiserFormatFloat3, width, height, 0, 16, width * 16);
    api->oidnSetFilterBool(filter, "hdr", true);

    // Guides are filled inside the region only; the rest reads as zero.
    const int32_t albedoChannel = FindGuide(c, element, AovChannelType::ALBEDO);
    if (albedoChannel >= 0) {
      newImage(albedo);
      if (albedo.Data) {
        ClearBytes(albedo.Data, bytes);
        CopyColorRowsToDenoiser(*c.Source, c.Threads, RegionTarget(c, albedo.Data), albedoChannel, c.FirstEye, false);
        api->oidnSetFilterImage(filter, "albedo", albedo.Buffer, kDenoiserFormatFloat3, width, height, 0, 16,
                                width * 16);
      }
    }
    const int32_t normalChannel = FindGuide(c, element, AovChannelType::NRM);
    if (normalChannel >= 0) {
      newImage(normal);
      if (normal.Data) {
        ClearBytes(normal.Data, bytes);
        CopyChannelRowsToDenoiser(*c.Source, c.Threads, RegionTarget(c, normal.Data), normalChannel, true, c.FirstEye);
        api->oidnSetFilterImage(filter, "normal", normal.Buffer, kDenoiserFormatFloat3, width, height, 0, 16,
                                width * 16);
      }
    }
    api->oidnCommitFilter(filter);
    api->oidnExecuteFilter(filter);
    ran = true;
  }

  if (ran) {
    const float a = gSettings.NoiseReductionAmount;
    const auto* d = static_cast<const float*>(output.Data);
    if (a < 1.0f) {
      const uint64_t n = c.FramePixels * 4;
      for (uint64_t k = 0; k < n; ++k) pixels[k] += a * (d[k] - pixels[k]);
    } else {
      std::memcpy(pixels, d, bytes);
    }
  }

  for (DenoiserImage* image : {&color, &output, &albedo, &normal})
    if (image->Buffer) api->oidnReleaseBuffer(image->Buffer);
  if (filter) api->oidnReleaseFilter(filter);
  api->oidnReleaseDevice(device);
}

// --- Element pixels ----------------------------------------------------------

// Channels of one element: at most 3 for colour and vector, 1 for scalar,
// 2 R for cryptomatte.
struct ElementChannels {
  ExrChannelDesc* Descs;  // room for Capacity
  int32_t Capacity;
  int32_t Count;
  ExrAttributeNode** Attributes;  // the file's list, manifests appended
};

int32_t ReservedChannels(int32_t i) {
  switch (ClassOf(ElementKind(i))) {
    case ElementClass::Colour:
    case ElementClass::Vector:
      return 3;
    case ElementClass::Scalar:
      return 1;
    case ElementClass::Cryptomatte:
      return CryptomatteReservedChannels(Element(i).MaxCryptomatteSamples);
    case ElementClass::None:
      break;
  }
  return 0;
}

uint64_t ElementBufferBytes(const SaveContext& c, int32_t i) {
  return ClassOf(ElementKind(i)) == ElementClass::Scalar ? c.FramePixels * 4 : c.FramePixels * 16;
}

void AddColourChannels(int32_t i, const void* buffer, ElementChannels& out) {
  if (out.Count + 3 > out.Capacity) return;
  const bool half = HalfElement(i);
  const int32_t size = half ? 2 : 4;
  const char16_t* suffixes[3] = {u".R", u".G", u".B"};
  for (int32_t k = 0; k < 3; ++k)
    DescribeChannel(out.Descs[out.Count++], Element(i), suffixes[k], buffer, half, 4 * size, k * size);
}

void HostColorMapping(SaveContext& c, int32_t i, float* pixels) {
  if (!IsGainClass(ElementKind(i)) || !Element(i).ToneOperator || !gSettings.ApplyToneOperator) return;
  if (c.Source->ColorBlock.OperatorType != 0 || !c.Callback) return;
  if (c.FramePixels > uint64_t{INT32_MAX}) return;
  c.Callback->MapColors(pixels, static_cast<int32_t>(c.FramePixels));
}

void BuildNameTable(SaveContext& c) {
  c.Names = nullptr;
  c.NameCount = 0;
  if (!gSettings.EnableCryptomatte || !gFrame.NameList || gFrame.NameCount == 0) return;
  const auto count = static_cast<uint32_t>(std::min<uint64_t>(gFrame.NameCount, UINT32_MAX));
  c.Names = BuildCryptomatteNameTable(gFrame.NameList, count, &c.NameCount);
  if (!c.Names) c.NameCount = 0;
}

void ReleaseNameTable(SaveContext& c) {
  PoolFreeIfAny(c.Names);
  c.Names = nullptr;
  c.NameCount = 0;
}

void FreeAttributeList(ExrAttributeNode** list) { FreeCryptomatteAttributes(list); }

// Ranks of the element's coverage lists into a rank buffer of its own
// (*owned), with its channels and manifest.
int32_t ProduceCryptomatte(SaveContext& c, int32_t i, void** owned, ElementChannels& out) {
  int32_t largest = 0;
  if (!CountCryptomatteRanks(*c.Source, i, c.FirstEye, c.Names, c.NameCount, c.RegionWidth, c.RegionHeight, c.Threads,
                             &largest))
    return kLevelOutOfMemory;
  const int32_t ranks = CryptomatteRankCount(largest, Element(i).MaxCryptomatteSamples);
  const CryptomatteCell* cells = CryptomatteCells(*c.Source, i, c.FirstEye);
  if (ranks > 0 && cells) {
    if (c.FramePixels > (uint64_t{1} << 62) / (8 * uint64_t(ranks))) return kLevelOutOfMemory;
    auto* buffer = static_cast<float*>(PoolAllocGlobal(c.FramePixels * 8 * uint64_t(ranks), 1));
    if (!buffer) return kLevelOutOfMemory;
    *owned = buffer;
    for (int32_t r = 0; r < ranks; ++r)
      FillCryptomatteRank(*c.Source, cells, c.Threads, c.RegionWidth, c.RegionHeight, r, buffer, ranks);
    if (out.Count + 2 * ranks <= out.Capacity)
      out.Count += DescribeCryptomatteChannels(out.Descs + out.Count, Element(i).name, buffer, ranks);
  }
  if (!AddCryptomatteManifest(out.Attributes, i, c.Names, c.NameCount, Element(i).name)) return kLevelOutOfMemory;
  return kLevelFine;
}

// Produces element i in `buffer` and appends its channels. A cryptomatte
// element takes its own rank buffer (kept in *owned for the caller to free).
// Answers a level: 0, or 4 when memory was missing.
int32_t ProduceElement(SaveContext& c, int32_t i, void* buffer, void** owned, ElementChannels& out) {
  const int32_t kind = ElementKind(i);
  const bool half = HalfElement(i);
  switch (ClassOf(kind)) {
    case ElementClass::Colour: {
      ClearBytes(buffer, c.FramePixels * 16);
      const bool light = IsLightCarrying(kind);
      const bool fireflies = light && c.FireflyOn && c.FireflyPrimary && c.FireflyCaustic;
      if (fireflies) {
        ClearBytes(c.FireflyPrimary, c.FireflyBytes);
        ClearBytes(c.FireflyCaustic, c.FireflyBytes);
        SaveFireflyPrepass(*c.Source, c.FireflyPrimary, c.FireflyCaustic, i, c.FirstEye, c.Threads);
      }
      CopyColorRowsToElement(*c.Source, c.Threads, RegionTarget(c, buffer), i, c.FirstEye,
                             fireflies ? static_cast<const float*>(c.FireflyPrimary) : nullptr,
                             fireflies ? static_cast<const float*>(c.FireflyCaustic) : nullptr, IsGainClass(kind));
      HostColorMapping(c, i, static_cast<float*>(buffer));
      if (light && Element(i).Denoise) DenoiseElement(c, i, static_cast<float*>(buffer));
      if (half) ConvertFloatsToHalf(buffer, static_cast<int64_t>(c.FramePixels * 4));
      AddColourChannels(i, buffer, out);
      return kLevelFine;
    }
    case ElementClass::Vector: {
      ClearBytes(buffer, c.FramePixels * 16);
      CopyChannelRowsToElement(*c.Source, c.Threads, RegionTarget(c, buffer), i, kind == AovChannelType::NRM,
                               c.FirstEye);
      if (half) ConvertFloatsToHalf(buffer, static_cast<int64_t>(c.FramePixels * 4));
      AddColourChannels(i, buffer, out);
      return kLevelFine;
    }
    case ElementClass::Scalar: {
      ClearBytes(buffer, c.FramePixels * 4);
      CopyScalarRowsToElement(*c.Source, c.Threads, RegionTarget(c, buffer), i, c.FirstEye);
      if (half) ConvertFloatsToHalf(buffer, static_cast<int64_t>(c.FramePixels));
      if (out.Count < out.Capacity)
        DescribeChannel(out.Descs[out.Count++], Element(i), u"", buffer, half, half ? 2 : 4, 0);
      return kLevelFine;
    }
    case ElementClass::Cryptomatte:
      return ProduceCryptomatte(c, i, owned, out);
    case ElementClass::None:
      break;
  }
  return kLevelFine;
}

}  // namespace

namespace {

// --- Main image ------------------------------------------------------------

// The finished main image of the eye in the frame buffer (black when the
// job gives none). Answers the job's level.
int32_t RenderMainImage(SaveContext& c) {
  ClearBytes(c.Frame, c.FramePixels * 16);
  FinalImageJobParams p{};
  p.Threads = c.Threads;
  p.FireflyBuffers = 1;
  p.Denoise = 1;
  p.Glow = 1;
  p.Glare = 1;
  p.Sharpen = 1;
  p.FirstEye = c.FirstEye ? 1 : 0;
  p.HighQuality = 0;
  p.PrimaryLight = 1;
  p.CausticLight = 1;
  float* image = nullptr;
  int32_t stride = 0;
  int32_t result = RunFinalImage(*c.Source, c.Callback, &image, &stride, p);
  if (result != 0 && DenoiseAskedFor()) {
    // The job refuses to hand out an undenoised picture when denoising was
    // asked for but cannot run (library missing, no device); a saved render
    // still wants its image, so it is saved as rendered and the user told
    // once. A job short of memory fails again without denoising.
    PoolFreeIfAny(image);
    image = nullptr;
    if (!gDenoiserWarned.exchange(true))
      gVemoLog.Warning()->AppendText(u"Denoiser not available: images are saved without denoising\n")->End();
    p.Denoise = 0;
    result = RunFinalImage(*c.Source, c.Callback, &image, &stride, p);
  }
  if (result == 0 && image && stride >= c.RegionWidth) {
    for (int32_t i = 0; i < c.RegionHeight; ++i) {
      const float* src = image + uint64_t(i) * uint64_t(stride) * 4;
      float* dst = c.Frame + (uint64_t(c.RegionY + i) * uint64_t(c.Width) + uint64_t(c.RegionX)) * 4;
      std::memcpy(dst, src, uint64_t(c.RegionWidth) * 16);
    }
  }
  PoolFreeIfAny(image);
  return result;
}

// Answers false when saving stops.
bool SaveMainImages(SaveContext& c, int32_t* level) {
  if (!gSettings.SaveJPEG && !gSettings.SaveTIFF && !gSettings.SaveEXR) return true;
  char16_t path[kOutputPathChars];
  if (!BuildOutputPath(*c.Source, c.FrameSeed, path, false, false, c.FirstEye, u"jpg", nullptr)) {
    FoldLevel(level, kLevelWarning);
    return false;
  }
  if (gSettings.SaveJPEG) LogSaving(path);
  CreateDirectoryPath(path);
  // A job that ran out of memory leaves the frame black; the files are still
  // written but the save does not report success.
  if (RenderMainImage(c) != 0) FoldLevel(level, kLevelOutOfMemory);

  bool failed = false;
  if (gSettings.SaveJPEG && !WriteImage_JPEG(path, c.Frame, c.Width, c.Height, c.Border)) {
    LogNotWritten(path);
    failed = true;
  }
  if (gSettings.SaveTIFF) {
    if (BuildOutputPath(*c.Source, c.FrameSeed, path, false, false, c.FirstEye, u"tif", nullptr)) {
      LogSaving(path);
      CreateDirectoryPath(path);
      if (!WriteImage_TIFF(path, c.Frame, c.Width, c.Height, c.Border)) {
        LogNotWritten(path);
        failed = true;
      }
    } else {
      failed = true;
    }
  }
  if (gSettings.SaveEXR) {
    if (BuildOutputPath(*c.Source, c.FrameSeed, path, false, false, c.FirstEye, u"exr", nullptr)) {
      LogSaving(path);
      CreateDirectoryPath(path);
      ExrChannelDesc channels[3]{};
      const char16_t* names[3] = {u"R", u"G", u"B"};
      for (int32_t k = 0; k < 3; ++k) {
        platform::CopyUtf16(channels[k].Name, names[k]);
        channels[k].Pixels = c.Frame;
        channels[k].Half = 0;
        channels[k].XStride = 16;
        channels[k].Offset = 4 * k;
      }
      if (!WriteImage_EXR(path, channels, 3, c.Width, c.Height, c.Border, c.RegionX, c.RegionY, c.RegionWidth,
                          c.RegionHeight, nullptr)) {
        LogNotWritten(path);
        failed = true;
      }
    } else {
      failed = true;
    }
  }
  if (failed) {
    FoldLevel(level, kLevelWarning);
    return false;
  }
  return true;
}

// --- Element files -----------------------------------------------------------

bool WriteElementFile(SaveContext& c, const char16_t* path, const ElementChannels& channels,
                      const ExrAttributeNode* attributes) {
  // A cryptomatte element without any coverage has no channels: no file.
  if (channels.Count == 0) return true;
  if (WriteImage_EXR(path, channels.Descs, channels.Count, c.Width, c.Height, c.Border, c.RegionX, c.RegionY,
                     c.RegionWidth, c.RegionHeight, attributes))
    return true;
  LogNotWritten(path);
  return false;
}

bool SaveSeparateElements(SaveContext& c, int32_t* level) {
  for (int32_t i = 0; i < c.ChannelCount; ++i) {
    if (!ElementEnabled(i) || !GoesToOwnFile(i)) continue;
    char16_t path[kOutputPathChars];
    if (!BuildOutputPath(*c.Source, c.FrameSeed, path, true, true, c.FirstEye, u"exr", &Element(i))) {
      FoldLevel(level, kLevelWarning);
      return false;
    }
    LogSaving(path);
    CreateDirectoryPath(path);

    const int32_t reserved = ReservedChannels(i);
    auto* descs =
        static_cast<ExrChannelDesc*>(PoolAllocGlobal(uint64_t(std::max(reserved, 1)) * sizeof(ExrChannelDesc), 1));
    if (!descs) {
      FoldLevel(level, kLevelOutOfMemory);
      return false;
    }
    ExrAttributeNode* attributes = nullptr;
    ElementChannels channels{descs, reserved, 0, &attributes};
    void* owned = nullptr;
    const int32_t produced = ProduceElement(c, i, c.Frame, &owned, channels);
    bool ok = produced == kLevelFine;
    if (ok) ok = WriteElementFile(c, path, channels, attributes);
    FreeAttributeList(&attributes);
    PoolFreeIfAny(owned);
    PoolFreeIfAny(descs);
    if (!ok) {
      FoldLevel(level, produced != kLevelFine ? produced : kLevelWarning);
      return false;
    }
  }
  return true;
}

bool SaveSharedElements(SaveContext& c, int32_t* level) {
  int32_t members[kFilmOutputChannels];
  int32_t memberCount = 0;
  int64_t reserved = 0;
  for (int32_t i = 0; i < c.ChannelCount; ++i) {
    if (!ElementEnabled(i) || !GoesToSharedFile(i)) continue;
    members[memberCount++] = i;
    reserved += ReservedChannels(i);
  }
  if (memberCount == 0) return true;

  char16_t path[kOutputPathChars];
  if (!BuildOutputPath(*c.Source, c.FrameSeed, path, true, false, c.FirstEye, u"exr", nullptr)) {
    FoldLevel(level, kLevelWarning);
    return false;
  }
  LogSaving(path);
  CreateDirectoryPath(path);

  auto* descs = static_cast<ExrChannelDesc*>(
      PoolAllocGlobal(uint64_t(std::max<int64_t>(reserved, 1)) * sizeof(ExrChannelDesc), 1));
  if (!descs) {
    FoldLevel(level, kLevelOutOfMemory);
    return false;
  }
  void* buffers[kFilmOutputChannels] = {};
  void* owned[kFilmOutputChannels] = {};
  ExrAttributeNode* attributes = nullptr;
  ElementChannels channels{descs, static_cast<int32_t>(reserved), 0, &attributes};
  int32_t failure = kLevelFine;
  for (int32_t m = 0; m < memberCount && failure == kLevelFine; ++m) {
    const int32_t i = members[m];
    if (ClassOf(ElementKind(i)) != ElementClass::Cryptomatte) {
      buffers[m] = PoolAllocGlobal(ElementBufferBytes(c, i), 0);
      if (!buffers[m]) {
        failure = kLevelOutOfMemory;
        break;
      }
    }
    failure = ProduceElement(c, i, buffers[m], &owned[m], channels);
  }
  bool ok = failure == kLevelFine;
  if (ok) ok = WriteElementFile(c, path, channels, attributes);
  for (int32_t m = 0; m < memberCount; ++m) {
    PoolFreeIfAny(buffers[m]);
    PoolFreeIfAny(owned[m]);
  }
  FreeAttributeList(&attributes);
  PoolFreeIfAny(descs);
  if (!ok) {
    FoldLevel(level, failure != kLevelFine ? failure : kLevelWarning);
    return false;
  }
  return true;
}

void ReleaseContext(SaveContext& c) {
  platform::VirtualRelease(c.FireflyPrimary);
  platform::VirtualRelease(c.FireflyCaustic);
  c.FireflyPrimary = c.FireflyCaustic = nullptr;
  PoolFreeIfAny(c.Rows);
  PoolFreeIfAny(c.Frame);
  c.Rows = nullptr;
  c.Frame = nullptr;
  ReleaseNameTable(c);
}

}  // namespace

void ResetDenoiserWarning() { gDenoiserWarned.store(false); }

int32_t SaveImages(Film& film, int32_t threads, int32_t frameSeed) {
  SaveContext c{};
  c.Source = &film;
  c.FrameSeed = frameSeed;
  // Without a host the picture is still finished and saved; only the host's
  // own colour mapping is missing.
  static NullRenderCallback silent;
  c.Callback = gFrame.Callback ? gFrame.Callback : &silent;
  c.Threads = std::max(threads, 1);
  c.Width = film.ImageWidth, c.Height = film.ImageHeight, c.Border = film.Border;
  c.RegionX = film.RegionX, c.RegionY = film.RegionY, c.RegionWidth = film.FilmWidth, c.RegionHeight = film.FilmHeight;
  // The region must lie inside the frame: its rows are copied there.
  if (c.Width <= 0 || c.Height <= 0 || c.RegionWidth <= 0 || c.RegionHeight <= 0 || c.RegionX < 0 || c.RegionY < 0 ||
      int64_t{c.RegionX} + c.RegionWidth > c.Width || int64_t{c.RegionY} + c.RegionHeight > c.Height ||
      c.RegionWidth > INT32_MAX - 8)
    return kLevelWarning;
  c.FramePixels = uint64_t(c.Width) * uint64_t(c.Height);
  c.ScratchWidth = RoundUp8(c.RegionWidth);
  // Byte sizes below stay far from wrapping: at most 2^62 pixel bytes.
  constexpr uint64_t kLargestBytes = uint64_t{1} << 62;
  if (c.FramePixels > kLargestBytes / 16 || uint64_t(c.Threads) * uint64_t(c.ScratchWidth) > kLargestBytes / 16)
    return kLevelOutOfMemory;
  c.ChannelCount = gSettings.SaveAOV > 0 ? std::clamp(gSettings.NumChannels, 0, kFilmOutputChannels) : 0;

  BuildNameTable(c);
  c.Rows = PoolAllocGlobal(uint64_t(c.Threads) * uint64_t(c.ScratchWidth) * 16, 0);
  c.Frame = static_cast<float*>(PoolAllocGlobal(c.FramePixels * 16, 0));
  if (!c.Rows || !c.Frame) {
    ReleaseContext(c);
    return kLevelOutOfMemory;
  }
  film.AllocatePixelStatBuffers(&c.FireflyOn, &c.FireflyPrimary, &c.FireflyCaustic, &c.FireflyBytes);

  int32_t level = kLevelFine;
  const int32_t passes = film.Stereo ? 2 : 1;
  for (int32_t pass = 0; pass < passes; ++pass) {
    c.FirstEye = pass == 0;
    if (!SaveMainImages(c, &level)) break;
    if (gSettings.SaveAOV <= 0) continue;
    if (!SaveSeparateElements(c, &level)) break;
    if (!SaveSharedElements(c, &level)) break;
  }
  ReleaseContext(c);
  return level;
}
