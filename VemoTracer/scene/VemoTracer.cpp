#include "VemoTracer/scene/VemoTracer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "VemoTracer/accel/QualityPresets.h"
#include "VemoTracer/accel/SceneRecord.h"
#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/camera/CameraSampler_Ortho.h"
#include "VemoTracer/camera/CameraSampler_Perspective.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ResultLevel.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/film/Cryptomatte.h"
#include "VemoTracer/film/Denoiser.h"
#include "VemoTracer/lights/RenderState.h"
#include "VemoTracer/scene/SceneFileWriter.h"
#include "VemoTracer/scene/VemoSceneTempStorage.h"
#include "VemoTracer/util/Octrees.h"
#include "VemoTracer/util/SpectralSetup.h"
#include "VemoTracer/util/StratifiedSequence.h"
#include "VemoTracer/util/TransformTrack.h"
#include "platform/Module.h"
#include "platform/Thread.h"
#include "platform/Time.h"
#include "platform/Utf.h"
#include "platform/VirtualMemory.h"
#include "shared/bridge/BridgeMesh.h"
#include "shared/interfaces/IVemoRenderCallback.h"
#include "shared/memory/PageBufferNode.h"
#include "shared/memory/TraceCacheTable.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/LightRecord.h"
#include "shared/records/MaterialRecord.h"
#include "shared/records/SettingsHelpers.h"
#include "shared/records/TexmapRecord.h"
#include "shared/records/TextureRecords.h"
#include "shared/scenefile/SceneFile.h"

namespace {

constexpr int32_t kMediumEntriesPerThread = 8192;
constexpr uint64_t kMediumEntryBytes = 64;
constexpr uint64_t kMediumHeaderBytes = 32;
// More render threads than this would only size buffers past reason; the
// setting comes from files and dialogs.
constexpr int32_t kMaxRenderThreads = 1024;
constexpr uint64_t kMegabyte = 1048576;
constexpr int32_t kNoTimeLimit = 2147483647;
constexpr uint32_t kNameBlockBytes = 144;
static_assert(sizeof(CryptomatteNameRecord) <= kNameBlockBytes);
constexpr size_t kCacheRootChars = 416;

bool IsFolderEnd(char16_t c) { return c == u'/' || c == u'\\' || c == u':'; }

// Scanning a folder that does not exist is no problem for a frame.
int32_t ScanLevel(int32_t level) { return level == kLevelMissing ? kLevelFine : level; }

IVemoLog::SubLog* Info() { return gVemoLog.Info(); }

void FreeMediumScratch() {
  platform::VirtualRelease(gMediumScratch.buffer);
  gMediumScratch = MediumScratch{};
}

void BuildMediumScratch(int32_t threads) {
  FreeMediumScratch();
  const uint64_t entries = static_cast<uint64_t>(threads) * kMediumEntriesPerThread;
  void* buffer = platform::VirtualAllocCommit(kMediumHeaderBytes + entries * kMediumEntryBytes);
  if (!buffer) return;
  std::memcpy(buffer, &entries, sizeof entries);
  gMediumScratch.buffer = buffer;
  gMediumScratch.entries = entries;
}

void BuildStratifiedTable() {
  std::memset(gStratifiedValues, 0, sizeof gStratifiedValues);
  auto* scratch = static_cast<SequenceEntry*>(
      platform::VirtualAllocCommit(kStratifiedValueCount * sizeof(SequenceEntry)));
  if (!scratch) return;
  BuildStratifiedSequence1D(nullptr, 0.0f, 1.0f, scratch, 8, 1, 0);
  for (int i = 0; i < kStratifiedValueCount; ++i) gStratifiedValues[i] = scratch[i].v[0];
  platform::VirtualRelease(scratch);
}

// Scans the pieces of a ";"-separated folder list (at most one path buffer
// long) as texture search folders.
int32_t ScanTextureFolders(FileManager& search, const char16_t* list) {
  int32_t level = kLevelFine;
  const size_t length = platform::Utf16LengthBounded(list, kCorePathChars);
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && list[i] != u';') continue;
    char16_t piece[kCorePathChars];
    const size_t n = i - start;
    std::memcpy(piece, list + start, n * sizeof(char16_t));
    piece[n] = 0;
    Info()->AppendText(u"  Using texture folder: ")->AppendText(piece)->AppendText(u"\n")->End();
    FoldLevel(&level, ScanLevel(search.ScanFolder(piece, false, true, 0)));
    start = i + 1;
  }
  return level;
}

// root + subfolder into out; false when it does not fit a core path.
bool CachePath(char16_t (&out)[kCacheRootChars], const char16_t* root, const char16_t* subfolder) {
  const std::u16string path = std::u16string(root) + subfolder;
  if (path.size() >= kCorePathChars) return false;
  platform::CopyUtf16(out, path);
  return true;
}

// A settings flag counts as on when it is above 0.
bool On(int32_t flag) { return flag > 0; }

// Deletes every listed camera sampler with its node and empties the list.
template <class Node>
void DeleteCameraList(Node*& head) {
  while (head) {
    Node* next = head->next;
    delete head->sampler;
    delete head;
    head = next;
  }
  gFrame.MainCamera = nullptr;
}

}  // namespace

// ---- construction ----------------------------------------------------------

VemoTracer::VemoTracer() : scheduler_(this) {
  ThreadAllocatorArrayInit(&nameBlocks_, kNameBlockBytes, true);
  gResourceManager = &resourceManager_;
  gTextureFileManager = &fileManagers_[kTextureSearch];
  gDataCacheFileManager = nullptr;
  gTextureCacheFileManager = nullptr;
}

VemoTracer::~VemoTracer() {
  // A frame may still be open: its parts go in the reverse order of their
  // making, so every holder of resource entries (the cameras first) lets
  // them go before the resource table frees its records.
  scheduler_.Destroy();
  CloseExport();
  DeleteCameraList(cameras_);
  sceneBuilder_.ClearCache();
  materialLibrary_.Clear();
  textureLibrary_.Clear();
  resourceManager_.DestroyAll();
  fileManagers_[kDataCache].Clear();
  fileManagers_[kTextureCache].Clear();
  fileManagers_[kTextureSearch].Clear();
  ReleaseNameList();
  ThreadAllocatorArrayDestroy(&nameBlocks_);
  gTextureFileManager = nullptr;
  gDataCacheFileManager = nullptr;
  gTextureCacheFileManager = nullptr;
}

void VemoTracer::Initialize(const char16_t* corePath) {
  gCorePath[0] = 0;
  if (corePath) CopyWideString(gCorePath, kCorePathChars, corePath);
  LoadDenoiserLibrary();
}

IVemoLog* VemoTracer::GetLog() { return &gVemoLog; }

bool VemoTracer::StartPreviewTool() {
  // The preview program lies next to this library, wherever the caller says
  // the core is.
  const std::u16string corePath = platform::Utf8ToUtf16(platform::ModulePathOf(&gVemoLog));
  return ::StartPreviewTool(preview_, corePath);
}

// ---- folders ---------------------------------------------------------------

int32_t VemoTracer::SetCacheRoot(const char16_t* folder, const char16_t* subfolder, FileManager& manager) {
  char16_t root[kCorePathChars];
  int32_t level = ResolveCacheRoot(root, folder);
  if (!root[0]) return level;
  char16_t path[kCacheRootChars];
  if (!CachePath(path, root, subfolder)) return std::max(level, static_cast<int32_t>(kLevelWarning));
  manager.Clear();
  FoldLevel(&level, ScanLevel(manager.ScanFolder(path, true, false, 0)));
  manager.PurgeKeyedFiles();
  return level;
}

int32_t VemoTracer::SetTextureCacheRoot(const char16_t* folder) {
  return SetCacheRoot(folder, u"VemoTextures", fileManagers_[kTextureCache]);
}

int32_t VemoTracer::SetDataCacheRoot(const char16_t* folder) {
  return SetCacheRoot(folder, u"VemoData", fileManagers_[kDataCache]);
}

int32_t VemoTracer::AddTextureFolder(const char16_t* folder) {
  Info()->AppendText(u"  Using texture folder: ")->AppendText(folder)->AppendText(u"\n")->End();
  return ScanLevel(fileManagers_[kTextureSearch].ScanFolder(folder, false, true, 0));
}

// ---- export ----------------------------------------------------------------

void VemoTracer::CloseExport() {
  if (writer_) {
    writer_->Close();
    delete writer_;
    writer_ = nullptr;
  }
  delete nameStore_;
  nameStore_ = nullptr;
}

void VemoTracer::OpenExport() {
  const char16_t* folder = gSettings.ExportPath[0] ? gSettings.ExportPath : gSettings.OutputPath;
  char16_t name[kCorePathChars];
  name[0] = 0;
  if (!BuildSceneFileName(name, folder, gSettings.OutputName, u"vemo", gSettings.FrameNumber)) {
    Info()->AppendText(u"Vemo Core Renderer: Cannot export scene to ")->AppendText(name)->AppendText(u"\n\n")->End();
    return;
  }
  writer_ = new SceneFileWriter();
  nameStore_ = new VemoSceneTempStorage();
  CreateDirectoryPath(name);
  const int32_t status = writer_->Create(name);
  static constexpr const char16_t* kFailures[] = {
      nullptr,
      u"Vemo Core Renderer: Cannot export scene [memory allocation fail] to ",
      u"Vemo Core Renderer: Cannot export scene [I/O error] to ",
      u"Vemo Core Renderer: Cannot export scene [invalide data] to ",
  };
  if (status == SceneFileWriter::kFine) {
    Info()->AppendText(u"Vemo Core Renderer: Export scene to ")->AppendText(name)->AppendText(u"\n\n")->End();
    return;
  }
  if (status >= 1 && status <= 3) {
    Info()->AppendText(kFailures[status])->AppendText(name)->AppendText(u"\n\n")->End();
  }
  CloseExport();
}

// ---- frame -----------------------------------------------------------------

int32_t VemoTracer::BeginFrame(const RenderSettings* settings, IVemoRenderCallback* callback,
                               bool reserveOneProcessor) {
  gVemoLog.SetCallback(callback);
  if (!settings) {
    gVemoLog.Error()->AppendText(u"Vemo Core Renderer: no render settings given\n")->End();
    return kLevelError;
  }
  int32_t level = kLevelFine;

  FreeMediumScratch();
  BuildStratifiedTable();

  frameStart_ = platform::GetTimeSeconds();
  CopyRenderSettings(gSettings, *settings);
  RenderSettings& s = gSettings;

  // The render region: inside the image, the whole image when unset.
  if (s.RegionX < 0) s.RegionX = 0;
  if (s.RegionY < 0) s.RegionY = 0;
  if (s.RegionSizeX <= 0 || s.RegionSizeY <= 0) {
    s.RegionSizeX = s.ImageSizeX;
    s.RegionSizeY = s.ImageSizeY;
  }
  if (static_cast<int64_t>(s.RegionX) + s.RegionSizeX > s.ImageSizeX) s.RegionSizeX = s.ImageSizeX - s.RegionX;
  if (static_cast<int64_t>(s.RegionY) + s.RegionSizeY > s.ImageSizeY) s.RegionSizeY = s.ImageSizeY - s.RegionY;

  CloseExport();
  if (On(s.ExportScene)) OpenExport();
  if (nameStore_) CopyRenderSettings(nameStore_->settings, s);
  if (writer_) writer_->WriteSettingsChunk(s);

  ResetFrameContext();
  SetBspPlaneCap(kBspPlaneCapFrame);
  gFrame.SceneRecord = &EmptySceneRecord;
  gFrame.Unset = -1;
  gFrame.FrameNumber = s.FrameNumber;

  if (On(s.ExportOnly)) return kLevelFine;

  Info()->AppendText(u"Vemo Core Renderer: Starting frame ")->AppendInt(s.FrameNumber)->AppendText(u"\n\n")->End();
  gFrame.Callback = callback;
  gFrame.ShutterOpen = 0.0f;
  gFrame.ShutterClose = On(s.EnableMotionBlur) ? 1.0f : 0.0f;
  gFrame.Metric = s.MetricToSceneUnitsFactor;
  gFrame.MetricSquared = s.MetricToSceneUnitsFactor * s.MetricToSceneUnitsFactor;
  gFrame.InvMetric = 1.0f / gFrame.Metric;
  gFrame.InvMetricSquared = 1.0f / gFrame.MetricSquared;

  if (s.RegionSizeX < 1 || s.RegionSizeY < 1) {
    gVemoLog.Error()->AppendText(u"Render region is zero!")->AppendText(u"\n")->End();
    FoldLevel(&level, static_cast<int32_t>(kLevelError));
  }

  if (s.EnableMotionBlur < 1) gFrame.ShutterClose = gFrame.ShutterOpen;
  gFrame.ShutterLength = gFrame.ShutterClose - gFrame.ShutterOpen;
  gFrame.SpreadAA = s.SpreadAA;
  gFrame.SpreadAAOffset = 0.5f - 0.5f * s.SpreadAA;
  gFrame.FramesPerSecond = s.FramesPerSecond;
  gFrame.FrameCounter = 0;

  BuildSpectralTables(gFrame, s);
  // A library answers its default feature from the frame's start, in the frame's spectral mode, so that
  // every user of GetMaterial gets a feature.
  materialLibrary_.EnsureDefaultFeature();

  int32_t processors = platform::AvailableProcessorCount() - (reserveOneProcessor ? 1 : 0);
  if (processors < 1) processors = 1;
  if (s.MaxThreads < 1 || (!On(s.NotCheckMaxThreads) && s.MaxThreads > processors)) s.MaxThreads = processors;
  if (s.MaxThreads > kMaxRenderThreads) s.MaxThreads = kMaxRenderThreads;
  Info()->AppendText(u"  Number of threads to use: ")->AppendInt(s.MaxThreads)->AppendText(u"\n")->End();
  BuildMediumScratch(s.MaxThreads);

  FileManager& search = fileManagers_[kTextureSearch];
  if (s.TexturePath[0]) {
    FoldLevel(&level, ScanTextureFolders(search, s.TexturePath));
  } else {
    Info()->AppendText(u"  Not using default texture folders")->AppendText(u"\n")->End();
  }
  if (s.HTXSavePath[0]) {
    FoldLevel(&level, ScanLevel(search.ScanFolder(s.HTXSavePath, false, true, 0)));
    Info()->AppendText(u"  Using HTX folder: ")->AppendText(s.HTXSavePath)->AppendText(u"\n")->End();
  } else {
    Info()->AppendText(u"  Not using HTX folder")->AppendText(u"\n")->End();
  }

  // The caller's module handle is any address inside the module.
  if (s.ModuleHandle) {
    const std::u16string modulePath = platform::Utf8ToUtf16(platform::ModulePathOf(s.ModuleHandle));
    gCorePath[0] = 0;
    if (modulePath.size() < kCorePathChars) CopyWideString(gCorePath, kCorePathChars, modulePath.c_str());
  }
  LoadDenoiserLibrary();
  {
    const size_t n = platform::Utf16LengthBounded(gCorePath, kCorePathChars);
    size_t end = n;
    while (end > 0 && !IsFolderEnd(gCorePath[end - 1])) --end;
    if (end > 0) {
      char16_t folder[kCorePathChars];
      std::memcpy(folder, gCorePath, end * sizeof(char16_t));
      folder[end] = 0;
      FoldLevel(&level, ScanLevel(search.ScanFolder(folder, false, true, 0)));
    }
  }

  char16_t cacheRoot[kCorePathChars];
  FoldLevel(&level, ResolveCacheRoot(cacheRoot, s.CachePath));
  char16_t path[kCacheRootChars];
  if (!cacheRoot[0]) {
    s.TextureCacheSize = 0;
    s.DataCacheSize = 0;
    gVemoLog.Warning()->AppendText(u"  Not using data cache")->AppendText(u"\n")->End();
  } else if (s.DataCacheSize > 0 && CachePath(path, cacheRoot, u"VemoData")) {
    level = std::max(level, ScanLevel(fileManagers_[kDataCache].ScanFolder(
                                path, true, false, static_cast<uint64_t>(s.DataCacheSize) * kMegabyte)));
    gDataCacheFileManager = &fileManagers_[kDataCache];
    Info()->AppendText(u"  Using data cache ")->AppendInt(s.DataCacheSize)->AppendText(u"MB at ")->AppendText(path)
        ->AppendText(u"\n")->End();
  } else {
    gVemoLog.Warning()->AppendText(u"  Not using data cache")->AppendText(u"\n")->End();
  }
  if (cacheRoot[0] && s.TextureCacheSize > 0 && CachePath(path, cacheRoot, u"VemoTextures")) {
    level = std::max(level, ScanLevel(fileManagers_[kTextureCache].ScanFolder(
                                path, true, false, static_cast<uint64_t>(s.TextureCacheSize) * kMegabyte)));
    gTextureCacheFileManager = &fileManagers_[kTextureCache];
    Info()->AppendText(u"  Using texture cache ")->AppendInt(s.TextureCacheSize)->AppendText(u"MB at ")
        ->AppendText(path)->AppendText(u"\n")->End();
  } else {
    gVemoLog.Warning()->AppendText(u"  Not using texture cache")->AppendText(u"\n")->End();
  }

  SceneBspOptionsSet bsp;
  const int32_t type = s.BspType == 1 ? 1 : s.BspType == 2 ? 2 : 4;
  InitQualityPreset(bsp, type, s.BetterBspQuality);
  bsp.Scene.BoxEnlargement = s.EnlargeBoundingBox;
  bsp.Triangle.Common.BoxEnlargement = s.EnlargeBoundingBox;
  bsp.Triangle.ModelSlicesPerFrame = s.BoundingIntervalsPerFrame;
  bsp.Triangle.ModelSubStepsMinusOne = s.BoundingEstimationSubsampling;
  sceneBuilder_.ClearCache();
  sceneBuilder_.options = bsp;
  Info()->AppendText(u"  Number of BSP planes to use: ")->AppendInt(static_cast<int32_t>(bsp.Scene.DirectionCount))
      ->AppendText(u"\n")->End();
  Info()->AppendText(u"  Full optimization of BSP tree: ")
      ->AppendInt(static_cast<int32_t>(bsp.Scene.ExhaustiveLimit))->AppendText(u"\n")->End();
  Info()->AppendText(u"  Number of transform intervals to use: ")->AppendInt(s.BoundingIntervalsPerFrame)
      ->AppendText(u"\n")->End();
  Info()->AppendText(u"  Number of transform subsamples to use: ")->AppendInt(s.BoundingEstimationSubsampling)
      ->AppendText(u"\n")->End();
  Info()->AppendText(u"  Number of render passes: ")->AppendInt(s.MaxIterations)->AppendText(u"\n")->End();
  if (s.MaxTime <= 0 || s.MaxTime == kNoTimeLimit) {
    s.MaxTime = kNoTimeLimit;
    Info()->AppendText(u"  Time limit: Never")->AppendText(u"\n")->End();
  } else {
    Info()->AppendText(u"  Time limit: ")->AppendInt(s.MaxTime)->AppendText(u"\n")->End();
  }

  if (gRenderState) gRenderState->Reset(16384, 1024);
  if (gSurfacePassRecords) gSurfacePassRecords->Clear(true);
  if (gMediumPassRecords) gMediumPassRecords->Clear(true);
  if (gSphereOctree) gSphereOctree->Clear(true);
  std::memset(gFrame.OriginOffset, 0, sizeof gFrame.OriginOffset);
  gFrame.SceneDiagonal = 0.0f;
  gFrame.SceneRadius = 0.0f;
  gFrame.ClampAAScaled = 1e30f;
  gFrame.ClampIndirectScaled = 1e30f;
  gFrame.ClampIndirectSpecularScaled = 1e30f;

  ThreadAllocatorArrayReleaseUnused(&nameBlocks_);
  ReleaseNameList();
  InitTrackCache(65536);
  gTraceCacheTable.Resize(1024);
  return level;
}

void VemoTracer::ReleaseNameList() {
  for (CryptomatteNameRecord* node = gFrame.NameList; node;) {
    CryptomatteNameRecord* next = node->Next;
    SmallBlockFree(node);
    node = next;
  }
  gFrame.NameList = nullptr;
  gFrame.NameCount = 0;
}

int32_t VemoTracer::EndFrame(IVemoRenderCallback* callback) {
  int32_t exportLevel = kLevelFine;
  if (writer_) {
    static constexpr const char16_t* kFailures[] = {
        nullptr,
        u"Vemo Core Renderer: Couldnot export scene [memory allocation fail]",
        u"Vemo Core Renderer: Couldnot export scene [I/O error]",
        u"Vemo Core Renderer: Couldnot export scene [invalide data]",
    };
    // An export that failed is an error of the frame: the file it left
    // behind is refused by every reader.
    const int32_t status = writer_->Finish();
    if (status >= 1 && status <= 3) {
      gVemoLog.Error()->AppendText(kFailures[status])->AppendText(u"\n\n")->End();
      exportLevel = kLevelError;
    }
  }
  CloseExport();
  if (callback) callback->SetStatusCode(kStatusUpdatingCaches, true);
  ClosePreviewPipe(preview_);

  const int32_t level =
      std::max(exportLevel, resourceManager_.WriteCacheFiles(gSettings.MaxThreads, !On(gSettings.NoCacheClear)));
  if (callback) callback->SetStatusCode(kStatusFinishing, true);

  const double snr = scheduler_.SnrReached();
  scheduler_.ClearJobList();

  // The reverse order of the frame's making: the cameras still hold resource
  // entries (sample patterns, blue noise) and maps of the texture library, so
  // they go first and the resource table and file managers last. The entries
  // are written to the caches above, before any holder lets them go.
  DeleteCameraList(cameras_);
  sceneBuilder_.ClearCache();
  materialLibrary_.Clear();
  textureLibrary_.Clear();
  RestartPageBufferChain();
  resourceManager_.DestroyAll();
  for (FileManager& manager : fileManagers_) manager.Clear();
  gDataCacheFileManager = nullptr;
  gTextureCacheFileManager = nullptr;

  if (gRenderState) gRenderState->Reset(1, 1);
  if (gSurfacePassRecords) gSurfacePassRecords->Clear(true);
  if (gMediumPassRecords) gMediumPassRecords->Clear(true);
  if (gSphereOctree) gSphereOctree->Clear(true);

  InitTrackCache(0);
  gTraceCacheTable.Release();
  FreeMediumScratch();
  // The names' blocks are freed before their empty groups are given back.
  ReleaseNameList();
  ThreadAllocatorArrayReleaseUnused(&nameBlocks_);

  Info()->AppendText(u"Vemo Core Renderer: elapsed time  ")->AppendDouble(platform::GetTimeSeconds() - frameStart_)
      ->AppendText(u"\n")->End();
  Info()->AppendText(u"Vemo Core Renderer: SNR reached   ")->AppendDouble(snr)->AppendText(u"\n")->End();
  Info()->AppendText(u"Vemo Core Renderer: frame finished.")->AppendText(u"\n\n")->End();
  if (callback) callback->SetStatusDetail(nullptr, false);
  return level;
}

// ---- operations of later stages -------------------------------------------

int32_t VemoTracer::NotAvailable(const char16_t* operation) {
  gVemoLog.Error()->AppendText(u"Vemo Core Renderer: ")->AppendText(operation)
      ->AppendText(u" is not available in this build\n")->End();
  return kLevelError;
}

// ---- export step of the Add operations ------------------------------------

namespace {

// A host's name, which may lack its terminator, for a log line.
std::u16string NameText(const char16_t* name, size_t units) {
  return std::u16string(name, platform::Utf16LengthBounded(name, units));
}

// The name a record takes in the export: unique among its kind in the store.
void GiveUniqueName(VemoSceneTempStorage* store, VemoSceneTempStorage::Kind kind, char16_t* name, size_t units) {
  if (!store) return;
  char16_t unique[VemoSceneTempStorage::kNameUnits];
  const std::u16string given = NameText(name, units);
  MakeUniqueName(*store, kind, given.c_str(), unique);
  std::memcpy(name, unique, sizeof unique);
}

// A copy of a map or material record under its unique name into the scene
// file and the name store. The records are large, so the copy is on the
// heap; without it the export fails for memory.
template <class Record>
void ExportNamedRecord(const Record& record, VemoSceneTempStorage::Kind kind, SceneFileWriter* writer,
                       VemoSceneTempStorage* store, int32_t (SceneFileWriter::*write)(const Record&),
                       bool (VemoSceneTempStorage::*add)(const Record&)) {
  std::unique_ptr<Record> copy(new (std::nothrow) Record);
  if (!copy) {
    if (writer && writer->status == SceneFileWriter::kFine) writer->status = SceneFileWriter::kMemory;
    return;
  }
  std::memcpy(static_cast<void*>(copy.get()), &record, sizeof(Record));
  GiveUniqueName(store, kind, copy->Name, 64);
  if (writer) (writer->*write)(*copy);
  if (store) (store->*add)(*copy);
}

// Every object of a geometry chain into the scene file and the name store.
template <class Object>
void ExportChain(const Object* first, SceneFileWriter* writer, VemoSceneTempStorage* store,
                 int32_t (SceneFileWriter::*write)(const Object&)) {
  for (const Object* m = first; m; m = m->next) {
    if (writer) (writer->*write)(*m);
    if (store) store->AddObject(m->clientKey, NameText(m->name, 64).c_str());
  }
}

}  // namespace

bool VemoTracer::Exporting() const { return writer_ || nameStore_; }

int32_t VemoTracer::AddMaterial(const MaterialRecord* record) {
  if (!record) return kLevelError;
  Info()->AppendText(u"Using material ")->AppendText(NameText(record->Name, 64).c_str())->AppendText(u"\n")->End();
  if (Exporting())
    ExportNamedRecord(*record, VemoSceneTempStorage::kMaterial, writer_, nameStore_, &SceneFileWriter::WriteMaterialChunk,
                      &VemoSceneTempStorage::AddMaterial);
  if (On(gSettings.ExportOnly)) return kLevelFine;
  return NotAvailable(u"AddMaterial");
}

int32_t VemoTracer::AddTexmap(const TexmapRecord* record) {
  if (!record) return kLevelError;
  Info()->AppendText(u"Using texmap ")->AppendText(NameText(record->Name, 64).c_str())->AppendText(u"\n")->End();
  if (Exporting())
    ExportNamedRecord(*record, VemoSceneTempStorage::kTexmap, writer_, nameStore_, &SceneFileWriter::WriteTexmapChunk,
                      &VemoSceneTempStorage::AddTexmap);
  if (On(gSettings.ExportOnly)) return kLevelFine;
  return NotAvailable(u"AddTexmap");
}

int32_t VemoTracer::AddMemoryTexture(const MemoryTextureRecord* record, IVemoRenderCallback*) {
  if (!record) return kLevelError;
  Info()->AppendText(u"Using memory texture ")->AppendText(NameText(record->Name, 64).c_str())->AppendText(u"\n")
      ->End();
  // A texture id the library holds is taken once: neither exported nor
  // loaded again.
  if (textureLibrary_.GetByIndex(record->TextureId)) return kLevelFine;
  if (Exporting()) {
    MemoryTextureRecord copy = *record;
    GiveUniqueName(nameStore_, VemoSceneTempStorage::kTexture, copy.Name, 64);
    if (writer_) writer_->WriteMemoryTextureChunk(copy);
    if (nameStore_) nameStore_->AddTexture(copy.TextureId, copy.Name);
  }
  if (On(gSettings.ExportOnly)) return kLevelFine;
  return NotAvailable(u"AddMemoryTexture");
}

int32_t VemoTracer::AddFileTexture(const FileTextureRecord* record, IVemoRenderCallback*) {
  if (!record) return kLevelError;
  Info()->AppendText(u"Using file texture ")->AppendText(NameText(record->Name, 64).c_str())->AppendText(u"\n")
      ->End();
  if (textureLibrary_.GetByIndex(record->TextureId)) return kLevelFine;
  if (Exporting()) {
    FileTextureRecord copy = *record;
    GiveUniqueName(nameStore_, VemoSceneTempStorage::kTexture, copy.Name, 64);
    if (writer_) writer_->WriteFileTextureChunk(copy);
    if (nameStore_) nameStore_->AddTexture(copy.TextureId, copy.Name);
  }
  if (On(gSettings.ExportOnly)) return kLevelFine;
  return NotAvailable(u"AddFileTexture");
}

int32_t VemoTracer::AddTriangleMesh(bridgeTriangleMesh* first, IVemoRenderCallback*) {
  // An empty mesh is neither exported nor built.
  if (!first || (first->staticSlice && first->staticSlice->numTriangles == 0)) return kLevelFine;
  ExportChain<bridgeTriangleMesh>(first, writer_, nameStore_, &SceneFileWriter::WriteTriangleMeshChunk);
  if (On(gSettings.ExportOnly)) return kLevelFine;
  return NotAvailable(u"AddTriangleMesh");
}

int32_t VemoTracer::AddFurMesh(bridgeFurMesh* first, IVemoRenderCallback*) {
  if (!first) return kLevelFine;
  ExportChain<bridgeFurMesh>(first, writer_, nameStore_, &SceneFileWriter::WriteFurChunk);
  if (On(gSettings.ExportOnly)) return kLevelFine;
  return NotAvailable(u"AddFurMesh");
}

int32_t VemoTracer::AddSphereParticles(bridgeSprMesh* first, IVemoRenderCallback*) {
  if (!first) return kLevelFine;
  ExportChain<bridgeSprMesh>(first, writer_, nameStore_, &SceneFileWriter::WriteParticlesChunk);
  if (On(gSettings.ExportOnly)) return kLevelFine;
  return NotAvailable(u"AddSphereParticles");
}

int32_t VemoTracer::BuildScene(IVemoRenderCallback*) {
  if (On(gSettings.ExportOnly)) return kLevelFine;
  return NotAvailable(u"BuildScene");
}

int32_t VemoTracer::AddLight(const bridgeLight* light) {
  if (!light) return kLevelError;
  if (writer_) writer_->WriteLightChunk(*light);
  if (On(gSettings.ExportOnly)) return kLevelFine;
  return NotAvailable(u"AddLight");
}

int32_t VemoTracer::AddCamera(const bridgeCamera* camera) {
  if (!camera) return kLevelError;
  int32_t level = 0;
  if (writer_) writer_->WriteCameraChunk(*camera);
  if (nameStore_ && camera->CameraId == 0) nameStore_->KeepMainCamera(*camera);
  if (On(gSettings.ExportOnly)) return 0;
  const bool isMain = camera->CameraId == 0;
  const CameraDesc& desc = camera->Desc;
  // A projection this build cannot make leaves the frame's cameras as they
  // were, the main camera included.
  if (desc.Kind != kCameraKindPerspective && desc.Kind != kCameraKindOrtho) {
    if (desc.Kind == kCameraKindFishEye || desc.Kind == kCameraKindCylinder || desc.Kind == kCameraKindSpherical) {
      gVemoLog.Error()
          ->AppendText(u"Vemo Core Renderer: camera type ")
          ->AppendInt(desc.Kind)
          ->AppendText(u" is not available in this build\n")
          ->End();
    }
    return kLevelError;
  }
  bool replaced = false;
  if (isMain) {
    if (gFrame.MainCamera) {
      for (CameraListNode** link = &cameras_; *link; link = &(*link)->next) {
        if ((*link)->sampler != gFrame.MainCamera) continue;
        CameraListNode* node = *link;
        *link = node->next;
        delete node->sampler;
        delete node;
        break;
      }
      gFrame.MainCamera = nullptr;
      replaced = true;
    }
    gFrame.ShutterOpen = desc.TimeS;
    gFrame.ShutterClose = gSettings.EnableMotionBlur < 1 ? desc.TimeS : desc.TimeE;
    gFrame.ShutterLength = gFrame.ShutterClose - gFrame.ShutterOpen;
    if (!camera->NoOriginShift) std::memcpy(gFrame.OriginOffset, camera->Position, sizeof gFrame.OriginOffset);
    gFrame.BackgroundColor[0] = desc.BackgroundColor[0];
    gFrame.BackgroundColor[1] = desc.BackgroundColor[1];
    gFrame.BackgroundColor[2] = desc.BackgroundColor[2];
    gFrame.BackgroundColor[3] = 0.0f;
    Info()
        ->AppendText(u"Shutter interval ")
        ->AppendFloat(gFrame.ShutterOpen)
        ->AppendText(u" to ")
        ->AppendFloat(gFrame.ShutterClose)
        ->AppendText(u"\n")
        ->End();
  }

  CameraSampler* sampler = nullptr;
  if (desc.Kind == kCameraKindPerspective)
    sampler = new (std::nothrow)
        CameraSampler_Perspective(*camera, gSettings.Channels, gSettings.NumChannels, &level, isMain);
  else
    sampler = new (std::nothrow) CameraSampler_Ortho(*camera, gSettings.Channels, gSettings.NumChannels, &level, isMain);
  if (!sampler) return std::max<int32_t>(level, kLevelError);
  if (isMain) gFrame.MainCamera = sampler;

  auto* node = new (std::nothrow) CameraListNode{cameras_, sampler, camera->CameraId};
  if (!node) {
    // The list owns every sampler, so an unlisted one cannot be kept.
    if (isMain) gFrame.MainCamera = nullptr;
    delete sampler;
    return std::max<int32_t>(level, kLevelOutOfMemory);
  }
  cameras_ = node;
  if (replaced) sampler->FitClipRange(gFrame.SceneRadius);
  return level;
}
int32_t VemoTracer::EndScene() {
  // The file is complete here; its status is reported when the frame ends.
  if (writer_) writer_->Finish();
  delete nameStore_;
  nameStore_ = nullptr;
  if (On(gSettings.ExportOnly)) return kLevelFine;
  return NotAvailable(u"EndScene");
}
int32_t VemoTracer::Render(IVemoRenderCallback*) {
  if (On(gSettings.ExportOnly)) return kLevelFine;
  return NotAvailable(u"Render");
}
int32_t VemoTracer::RenderInteractive(IVemoRenderCallback*, bool) {
  if (On(gSettings.ExportOnly)) return kLevelFine;
  return NotAvailable(u"RenderInteractive");
}
int32_t VemoTracer::LoadSceneFile(const char16_t* path, const RenderSettings* settings, IVemoRenderCallback* callback) {
  return scenefile::LoadSceneFile(*this, path, settings, callback);
}

void VemoTracer::StopRender() { scheduler_.RequestStop(); }

// Without a main camera there is no view to update.
void VemoTracer::UpdatePostEffects(const ToneSettings* tone) {
  if (tone && gFrame.MainCamera) gFrame.MainCamera->PostProcess(*tone);
}
void VemoTracer::UpdateCamera(const bridgeCamera*) {}
void VemoTracer::SetUpdateRegion(int32_t, int32_t, int32_t, int32_t) {}

// The scene holds no objects of its own in this build.
int32_t VemoTracer::GetObjectIndex(uint64_t) { return kNoObjectIndex; }
