#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/Utf.h"
#include "shared/bridge/VMSC_Load.h"
#include "shared/interfaces/IVemoLog.h"
#include "shared/interfaces/IVemoTracer.h"
#include "shared/interfaces/VemoResultLevel.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/LightRecord.h"
#include "shared/records/MaterialRecord.h"
#include "shared/records/RenderSettings.h"
#include "shared/records/SettingsHelpers.h"
#include "shared/records/TexmapRecord.h"
#include "shared/records/TextureRecords.h"
#include "shared/scenefile/SceneFile.h"

namespace scenefile {

namespace {

// The level a reader status leaves the load with.
int32_t LevelOf(int32_t status) {
  switch (status) {
    case reader::kFine: return kLevelFine;
    case reader::kMemory: return kLevelOutOfMemory;
    case reader::kInputOutput:
    case reader::kEndOfChain: return kLevelMissing;
    default: return kLevelError;
  }
}

const char16_t* StatusText(int32_t status) {
  switch (status) {
    case reader::kBadData: return u"damaged or malformed data";
    case reader::kMemory: return u"out of memory";
    case reader::kDoesNotBelong: return u"a chunk or version this reader does not know";
    case reader::kInputOutput: return u"the file cannot be read";
    case reader::kEndOfChain: return u"no render settings";
    default: return u"unknown failure";
  }
}

class Loader {
 public:
  Loader(IVemoTracer& tracer, SceneFileReader& reader, const char16_t* name, IVemoRenderCallback* callback)
      : tracer_(tracer), reader_(reader), name_(name ? name : u""), callback_(callback), log_(tracer.GetLog()) {}

  int32_t Run(const RenderSettings* settings, int32_t openStatus);

 private:
  // Walks every chunk of one kind; false when the walk failed.
  template <class Read, class Hand>
  bool Walk(const char16_t* what, Read read, Hand hand) {
    uint64_t position = 0;
    for (;;) {
      const int32_t s = read(&position);
      if (s == reader::kEndOfChain) return true;
      if (s != reader::kFine) return Fail(s, what);
      WarnLostText(what);
      hand();
      if (position == 0) return true;
    }
  }

  bool Fail(int32_t status, const char16_t* what) {
    failure_ = status;
    if (log_) {
      IVemoLog::Record* line = log_->Error()
                                   ->AppendText(u"Vemo Core Renderer: Cannot load scene file ")
                                   ->AppendText(name_.c_str())
                                   ->AppendText(u": ")
                                   ->AppendText(StatusText(status));
      if (what) line->AppendText(u" while reading ")->AppendText(what);
      if (reader_.ChunkNumber() > 0) {
        line->AppendText(u" (chunk ")
            ->AppendInt64(int64_t(reader_.ChunkNumber()))
            ->AppendText(u" of kind ")
            ->AppendInt64(int64_t(reader_.Header().kind))
            ->AppendText(u")");
      }
      line->AppendText(u"\n")->End();
    }
    return false;
  }

  void WarnLostText(const char16_t* what) {
    for (const char* field : reader_.lostText) {
      if (!log_) break;
      log_->Warning()
          ->AppendText(u"Scene file ")
          ->AppendText(name_.c_str())
          ->AppendText(u", chunk ")
          ->AppendInt64(int64_t(reader_.ChunkNumber()))
          ->AppendText(u" (")
          ->AppendText(what)
          ->AppendText(u"): the ")
          ->AppendText(platform::Utf8ToUtf16(field).c_str())
          ->AppendText(u" cannot be read back and is left empty\n")
          ->End();
    }
    reader_.lostText.clear();
  }

  void Fold(int32_t level) { level_ = std::max(level_, level); }

  IVemoTracer& tracer_;
  SceneFileReader& reader_;
  std::u16string name_;
  IVemoRenderCallback* callback_;
  IVemoLog* log_;
  int32_t level_ = kLevelFine;
  int32_t failure_ = reader::kFine;
  // The record of each kind being handed over.
  FileTextureRecord fileTexture_{};
  MemoryTextureRecord memoryTexture_{};
  std::unique_ptr<TempCamera> camera_;
  std::unique_ptr<TempLight> light_;
  VMSC_Load::TriangleMesh* mesh_ = nullptr;
  VMSC_Load::FurMesh* fur_ = nullptr;
  VMSC_Load::SprMesh* particles_ = nullptr;
};

int32_t Loader::Run(const RenderSettings* settings, int32_t openStatus) {
  // Before the frame begins nothing has bound the log to this caller.
  if (openStatus != reader::kFine) {
    if (log_) log_->SetCallback(callback_);
    Fail(openStatus, nullptr);
    return LevelOf(openStatus);
  }
  std::unique_ptr<RenderSettings> combined(new (std::nothrow) RenderSettings);
  if (!combined) return kLevelOutOfMemory;
  if (settings) {
    CopyRenderSettings(*combined, *settings);
  } else {
    ClearSettingsCurves(*combined);
    InitRenderSettings(*combined);
  }
  std::vector<const char*> lostSettings;
  const int32_t s = reader_.ReadSettingsChunk(combined.get(), &lostSettings);
  if (s != reader::kFine) {
    if (log_) log_->SetCallback(callback_);
    Fail(s, u"the render settings");
    return LevelOf(s);
  }
  Fold(tracer_.BeginFrame(combined.get(), callback_, false));
  reader_.lostText = std::move(lostSettings);
  WarnLostText(u"the render settings");

  SceneFileReader& r = reader_;
  IVemoRenderCallback* cb = callback_;
  bool ok = Walk(u"file textures", [&](uint64_t* p) { return r.ReadFileTextureChunk(&fileTexture_, p); },
                 [&] { Fold(tracer_.AddFileTexture(&fileTexture_, cb)); });
  ok = ok && Walk(
                 u"memory textures", [&](uint64_t* p) { return r.ReadMemoryTextureChunk(&memoryTexture_, p); },
                 [&] {
                   Fold(tracer_.AddMemoryTexture(&memoryTexture_, cb));
                   FreePixels(memoryTexture_.Pixels);
                   memoryTexture_.Pixels = nullptr;
                 });
  std::unique_ptr<TexmapRecord> map;
  std::unique_ptr<MaterialRecord> material;
  if (ok) {
    map.reset(new (std::nothrow) TexmapRecord);
    material.reset(new (std::nothrow) MaterialRecord);
    if (!map || !material) ok = Fail(reader::kMemory, u"maps and materials");
  }
  ok = ok && Walk(
                 u"maps",
                 [&](uint64_t* p) { return r.ReadTexmapChunk(map.get(), p); },
                  [&] { Fold(tracer_.AddTexmap(map.get())); });
  ok = ok && Walk(
                 u"materials",
                 [&](uint64_t* p) { return r.ReadMaterialChunk(material.get(), p); },
                  [&] {
                    Fold(tracer_.AddMaterial(material.get()));
                    if (material->type == MaterialType::VOLUMETRIC && material->Volumetric.cacheData) {
                      static_cast<VMSC_Load::PhxData*>(material->Volumetric.cacheData)->Release();
                      material->Volumetric.cacheData = nullptr;
                    }
                  });
  ok = ok && Walk(
                 u"cameras",
                 [&](uint64_t* p) {
                   camera_.reset(new TempCamera);
                   return camera_ ? r.ReadCameraChunk(camera_.get(), p) : int32_t(reader::kMemory);
                 },
                 [&] {
                   Fold(tracer_.AddCamera(camera_.get()));
                   camera_.reset();
                 });
  ok = ok && Walk(
                 u"lights",
                 [&](uint64_t* p) {
                   light_.reset(new TempLight);
                   return light_ ? r.ReadLightChunk(light_.get(), p) : int32_t(reader::kMemory);
                 },
                 [&] {
                   Fold(tracer_.AddLight(light_.get()));
                   light_.reset();
                 });
  if (ok) Fold(tracer_.BeginGeometry());
  ok = ok && Walk(
                 u"triangle meshes", [&](uint64_t* p) { return r.ReadTriangleMeshChunk(&mesh_, false, p); },
                 [&] {
                   Fold(tracer_.AddTriangleMesh(mesh_, cb));
                   mesh_->Release();
                   mesh_ = nullptr;
                 });
  ok = ok && Walk(
                 u"hair", [&](uint64_t* p) { return r.ReadFurChunk(&fur_, p); },
                 [&] {
                   Fold(tracer_.AddFurMesh(fur_, cb));
                   fur_->Release();
                   fur_ = nullptr;
                 });
  ok = ok && Walk(
                 u"particles", [&](uint64_t* p) { return r.ReadParticlesChunk(&particles_, p); },
                 [&] {
                   Fold(tracer_.AddSphereParticles(particles_, cb));
                   particles_->Release();
                   particles_ = nullptr;
                 });
  if (!ok) Fold(LevelOf(failure_));
  return level_;
}

int32_t Load(IVemoTracer& tracer, SceneFileReader& reader, int32_t openStatus, const char16_t* name,
             const RenderSettings* settings, IVemoRenderCallback* callback) {
  const int32_t level = Loader(tracer, reader, name, callback).Run(settings, openStatus);
  reader.Close();
  return level;
}

}  // namespace

int32_t LoadSceneFile(IVemoTracer& tracer, const char16_t* path, const RenderSettings* settings,
                      IVemoRenderCallback* callback) {
  if (!path || !path[0]) return kLevelMissing;
  SceneFileReader reader;
  const int32_t status = reader.Open(platform::PathArg(path));
  return Load(tracer, reader, status, path, settings, callback);
}

int32_t LoadSceneImage(IVemoTracer& tracer, const uint8_t* bytes, uint64_t size, const char16_t* name,
                       const RenderSettings* settings, IVemoRenderCallback* callback) {
  SceneFileReader reader;
  const int32_t status = reader.OpenMemory(bytes, size);
  return Load(tracer, reader, status, name, settings, callback);
}

}  // namespace scenefile
