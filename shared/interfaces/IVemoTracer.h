#pragma once
// The interface of the core's one renderer object, reached through the
// library's exported pointer `pVemoTracer`. Clients never create or free it.
// Every operation that reports a result returns a level that callers fold by
// maximum: 0 fine, 1 warning, 2 error, 3 missing input, 4 out of memory,
// 5 stopped by the user.
#include <cstdint>

#include "shared/interfaces/VemoResultLevel.h"

struct RenderSettings;
struct ToneSettings;
struct MaterialRecord;
struct TexmapRecord;
struct FileTextureRecord;
struct MemoryTextureRecord;
class bridgeTriangleMesh;
class bridgeFurMesh;
class bridgeSprMesh;
class bridgeLight;
class bridgeCamera;
class IVemoLog;
class IVemoRenderCallback;


// Object key that the scene does not hold.
constexpr int32_t kNoObjectIndex = 0x7ffffffe;

class IVemoTracer {
 public:
  virtual void Initialize(const char16_t* corePath) = 0;
  virtual IVemoLog* GetLog() = 0;
  virtual bool StartPreviewTool() = 0;
  virtual int32_t SetTextureCacheRoot(const char16_t* folder) = 0;
  virtual int32_t SetDataCacheRoot(const char16_t* folder) = 0;
  virtual int32_t EndFrame(IVemoRenderCallback* callback) = 0;
  virtual int32_t BeginFrame(const RenderSettings* settings, IVemoRenderCallback* callback,
                             bool reserveOneProcessor) = 0;
  virtual int32_t AddTextureFolder(const char16_t* folder) = 0;
  virtual int32_t AddMaterial(const MaterialRecord* record) = 0;
  virtual int32_t AddTexmap(const TexmapRecord* record) = 0;
  virtual int32_t AddMemoryTexture(const MemoryTextureRecord* record, IVemoRenderCallback* callback) = 0;
  virtual int32_t AddFileTexture(const FileTextureRecord* record, IVemoRenderCallback* callback) = 0;
  virtual int32_t BeginGeometry() = 0;
  // The mesh operations may replace the slices of the caller's chain.
  virtual int32_t AddTriangleMesh(bridgeTriangleMesh* first, IVemoRenderCallback* callback) = 0;
  virtual int32_t AddFurMesh(bridgeFurMesh* first, IVemoRenderCallback* callback) = 0;
  virtual int32_t AddSphereParticles(bridgeSprMesh* first, IVemoRenderCallback* callback) = 0;
  virtual int32_t BuildScene(IVemoRenderCallback* callback) = 0;
  virtual int32_t BeginLights() = 0;
  virtual int32_t EndLights() = 0;
  virtual int32_t AddLight(const bridgeLight* light) = 0;
  virtual int32_t AddCamera(const bridgeCamera* camera) = 0;
  virtual int32_t EndScene() = 0;
  virtual int32_t Render(IVemoRenderCallback* callback) = 0;
  virtual int32_t RenderInteractive(IVemoRenderCallback* callback, bool restart) = 0;
  virtual void StopRender() = 0;
  virtual void UpdatePostEffects(const ToneSettings* tone) = 0;
  // Model index of the object with this client key, or kNoObjectIndex.
  virtual int32_t GetObjectIndex(uint64_t clientKey) = 0;
  virtual void UpdateCamera(const bridgeCamera* camera) = 0;
  virtual void SetUpdateRegion(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
  virtual int32_t LoadSceneFile(const char16_t* path, const RenderSettings* settings,
                                IVemoRenderCallback* callback) = 0;

 protected:
  ~IVemoTracer() = default;
};
