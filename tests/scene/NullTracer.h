#pragma once
// A renderer interface that takes everything and does nothing: tests derive
// from it and override the operations they watch.
#include "shared/interfaces/IVemoTracer.h"

class NullTracer : public IVemoTracer {
 public:
  virtual ~NullTracer() = default;
  void Initialize(const char16_t*) override {}
  IVemoLog* GetLog() override { return nullptr; }
  bool StartPreviewTool() override { return false; }
  int32_t SetTextureCacheRoot(const char16_t*) override { return 0; }
  int32_t SetDataCacheRoot(const char16_t*) override { return 0; }
  int32_t EndFrame(IVemoRenderCallback*) override { return 0; }
  int32_t BeginFrame(const RenderSettings*, IVemoRenderCallback*, bool) override { return 0; }
  int32_t AddTextureFolder(const char16_t*) override { return 0; }
  int32_t AddMaterial(const MaterialRecord*) override { return 0; }
  int32_t AddTexmap(const TexmapRecord*) override { return 0; }
  int32_t AddMemoryTexture(const MemoryTextureRecord*, IVemoRenderCallback*) override { return 0; }
  int32_t AddFileTexture(const FileTextureRecord*, IVemoRenderCallback*) override { return 0; }
  int32_t BeginGeometry() override { return 0; }
  int32_t AddTriangleMesh(bridgeTriangleMesh*, IVemoRenderCallback*) override { return 0; }
  int32_t AddFurMesh(bridgeFurMesh*, IVemoRenderCallback*) override { return 0; }
  int32_t AddSphereParticles(bridgeSprMesh*, IVemoRenderCallback*) override { return 0; }
  int32_t BuildScene(IVemoRenderCallback*) override { return 0; }
  int32_t BeginLights() override { return 0; }
  int32_t EndLights() override { return 0; }
  int32_t AddLight(const bridgeLight*) override { return 0; }
  int32_t AddCamera(const bridgeCamera*) override { return 0; }
  int32_t EndScene() override { return 0; }
  int32_t Render(IVemoRenderCallback*) override { return 0; }
  int32_t RenderInteractive(IVemoRenderCallback*, bool) override { return 0; }
  void StopRender() override {}
  void UpdatePostEffects(const ToneSettings*) override {}
  int32_t GetObjectIndex(uint64_t) override { return kNoObjectIndex; }
  void UpdateCamera(const bridgeCamera*) override {}
  void SetUpdateRegion(int32_t, int32_t, int32_t, int32_t) override {}
  int32_t LoadSceneFile(const char16_t*, const RenderSettings*, IVemoRenderCallback*) override { return 0; }
};
