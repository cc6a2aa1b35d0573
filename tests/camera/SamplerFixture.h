#pragma once
// A camera sampler for the camera tests and benchmarks: the frame settings are reset to a
// small image on one thread, without blue noise, output channels or image
// adaptation, and a perspective record with its defaults is handed to the
// base constructor. Tests then change the record (through Edit) or the
// sampler's blocks and refresh the eight-lane copies.
#include <cstdint>
#include <memory>
#include <ostream>

#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/core/FrameContext.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/RenderSettings.h"

// The sampler's kinds and modes by value in test messages.
inline std::ostream& operator<<(std::ostream& os, FocusKind k) { return os << "FocusKind " << static_cast<int32_t>(k); }
inline std::ostream& operator<<(std::ostream& os, ApertureKind k) {
  return os << "ApertureKind " << static_cast<int32_t>(k);
}
inline std::ostream& operator<<(std::ostream& os, ShutterKind k) {
  return os << "ShutterKind " << static_cast<int32_t>(k);
}
inline std::ostream& operator<<(std::ostream& os, FocalMode m) { return os << "FocalMode " << static_cast<int32_t>(m); }

namespace camtest {

// The base has no projection of its own.
class TestCameraSampler final : public CameraSampler {
 public:
  using CameraSampler::CameraSampler;
};

struct SettingsScope {
  RenderSettings saved;
  FrameContext savedFrame;
  SettingsScope() : saved(gSettings), savedFrame(gFrame) {
    InitRenderSettings(gSettings);
    gSettings.ImageSizeX = 64;
    gSettings.ImageSizeY = 48;
    gSettings.RegionX = gSettings.RegionY = 0;
    gSettings.RegionSizeX = gSettings.RegionSizeY = 0;
    gSettings.MaxThreads = 1;
    gSettings.RaysPerPixel = 4;
    gSettings.UseSubKernels = 0;  // the blue-noise-sampler switch
    gSettings.SaveAOV = 0;
    gSettings.NumChannels = 0;
    gSettings.UseImageNoiseAdaptation = 0;
    gSettings.UseTimeAdaptation = 0;
    gSettings.UseSpectrumAdaptation = 0;
    gSettings.EnableDOF = 1;
    gFrame.ShutterOpen = 0.0f;
    gFrame.ShutterClose = 1.0f;
    gFrame.ShutterLength = 1.0f;
    gFrame.InteractiveRender = 0;
    gFrame.MaxRayLength = kUnboundedRayLength;
  }
  ~SettingsScope() {
    gSettings = saved;
    gFrame = savedFrame;
  }
};

inline std::unique_ptr<bridgeCamera> MakeRecord() {
  auto record = std::make_unique<bridgeCamera>();
  InitCameraRecord(*record);
  record->CameraId = 0;
  record->Desc.Kind = kCameraKindPerspective;
  return record;
}

inline std::unique_ptr<TestCameraSampler> MakeSampler(const bridgeCamera& record, int32_t* level = nullptr,
                                                      bool main = true) {
  int32_t lv = 0;
  auto s = std::make_unique<TestCameraSampler>(record, gSettings.Channels, gSettings.NumChannels, &lv, main);
  if (level) *level = lv;
  return s;
}

}  // namespace camtest
