#pragma once
// The core's one renderer object: it owns the long-lived services, keeps the
// copy of the caller's settings and brackets every frame.
#include <cstdint>

#include "VemoTracer/accel/BspCreator_Scene.h"
#include "VemoTracer/materials/MaterialLib.h"
#include "VemoTracer/render/RenderScheduler.h"
#include "VemoTracer/scene/FileManager.h"
#include "VemoTracer/scene/PreviewPipe.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "VemoTracer/textures/TracerTextureLibrary.h"
#include "shared/interfaces/IVemoTracer.h"
#include "shared/memory/ThreadAllocator.h"

class CameraSampler;
class SceneFileWriter;
class VemoSceneTempStorage;

class VemoTracer final : public IVemoTracer {
 public:
  VemoTracer();
  ~VemoTracer();
  VemoTracer(const VemoTracer&) = delete;
  VemoTracer& operator=(const VemoTracer&) = delete;

  void Initialize(const char16_t* corePath) override;
  IVemoLog* GetLog() override;
  bool StartPreviewTool() override;
  int32_t SetTextureCacheRoot(const char16_t* folder) override;
  int32_t SetDataCacheRoot(const char16_t* folder) override;
  int32_t EndFrame(IVemoRenderCallback* callback) override;
  int32_t BeginFrame(const RenderSettings* settings, IVemoRenderCallback* callback,
                     bool reserveOneProcessor) override;
  int32_t AddTextureFolder(const char16_t* folder) override;
  int32_t AddMaterial(const MaterialRecord* record) override;
  int32_t AddTexmap(const TexmapRecord* record) override;
  int32_t AddMemoryTexture(const MemoryTextureRecord* record, IVemoRenderCallback* callback) override;
  int32_t AddFileTexture(const FileTextureRecord* record, IVemoRenderCallback* callback) override;
  int32_t BeginGeometry() override { return 0; }
  int32_t AddTriangleMesh(bridgeTriangleMesh* first, IVemoRenderCallback* callback) override;
  int32_t AddFurMesh(bridgeFurMesh* first, IVemoRenderCallback* callback) override;
  int32_t AddSphereParticles(bridgeSprMesh* first, IVemoRenderCallback* callback) override;
  int32_t BuildScene(IVemoRenderCallback* callback) override;
  int32_t BeginLights() override { return 0; }
  int32_t EndLights() override { return 0; }
  int32_t AddLight(const bridgeLight* light) override;
  int32_t AddCamera(const bridgeCamera* camera) override;
  int32_t EndScene() override;
  int32_t Render(IVemoRenderCallback* callback) override;
  int32_t RenderInteractive(IVemoRenderCallback* callback, bool restart) override;
  void StopRender() override;
  void UpdatePostEffects(const ToneSettings* tone) override;
  int32_t GetObjectIndex(uint64_t clientKey) override;
  void UpdateCamera(const bridgeCamera* camera) override;
  void SetUpdateRegion(int32_t x, int32_t y, int32_t width, int32_t height) override;
  int32_t LoadSceneFile(const char16_t* path, const RenderSettings* settings,
                        IVemoRenderCallback* callback) override;

  // File managers, in order: texture cache, data cache, texture search
  // folders, and a fourth with no user of its own.
  enum { kTextureCache = 0, kDataCache = 1, kTextureSearch = 2, kFourth = 3 };
  FileManager& Files(int which) { return fileManagers_[which]; }
  RenderScheduler& Scheduler() { return scheduler_; }
  BspCreator_Scene& SceneBuilder() { return sceneBuilder_; }
  const PreviewPipeState& PreviewPipe() const { return preview_; }
  bool ExportOpen() const { return writer_ != nullptr; }

 private:
  struct CameraListNode {
    CameraListNode* next;
    CameraSampler* sampler;
    int32_t cameraId;
  };

  int32_t SetCacheRoot(const char16_t* folder, const char16_t* subfolder, FileManager& manager);
  void CloseExport();
  void OpenExport();
  // Export mode: the scene file writer or the export's name store exists.
  bool Exporting() const;
  void ReleaseNameList();
  int32_t NotAvailable(const char16_t* operation);

  FileManager fileManagers_[4];
  TracerTextureLibrary textureLibrary_;
  TracerMaterialLibrary materialLibrary_;
  ResourceManager resourceManager_;
  BspCreator_Scene sceneBuilder_;
  RenderScheduler scheduler_;
  SceneFileWriter* writer_ = nullptr;
  VemoSceneTempStorage* nameStore_ = nullptr;
  CameraListNode* cameras_ = nullptr;
  PreviewPipeState preview_;
  double frameStart_ = 0.0;
  ThreadAllocatorArray nameBlocks_;
};
