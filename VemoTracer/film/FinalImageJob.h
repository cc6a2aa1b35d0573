#pragma once
// The job that turns the main camera's film into the finished picture:
// resolve, glow, glare, host colour mapping, tone, sharpening and denoising,
// each stage cut into items that any number of threads take one at a time.
#include <atomic>
#include <climits>
#include <cstdint>

class CameraSampler;
class IVemoRenderCallback;

// Opaque handles of the denoising library.
using DenoiserHandle = void*;

inline constexpr int32_t kNoDenoiseDevice = INT32_MAX;

struct FinalImageJobParams {
  int32_t Threads;
  uint8_t FireflyBuffers;
  uint8_t Denoise;
  uint8_t Glow;
  uint8_t Glare;
  uint8_t Sharpen;
  uint8_t FirstEye;
  uint8_t HighQuality;  // of the denoiser
  uint8_t PrimaryLight;
  uint8_t CausticLight;
};

struct FinalImageJob {
  CameraSampler* Sampler;
  float* Image;  // PicturePixels x RGBA, rows RowStride pixels apart (pool)
  void* FireflyPrimary;  // virtual memory
  void* FireflyCaustic;
  float* Copy;     // pool
  float* Scratch;  // pool
  float* AlbedoPixels;
  float* NormalPixels;
  float* ColorPixels;
  float* OutputPixels;
  int64_t FireflyBytes;
  int32_t Width;
  int32_t Height;
  int32_t RegionX;
  int32_t RegionY;
  int32_t ImageWidth;
  int32_t ImageHeight;
  int32_t Border;
  int32_t RowStride;
  int32_t PaddedHeight;
  int32_t PicturePixels;
  int32_t Threads;
  int32_t DenoiseDevice;
  uint8_t DoDenoise;
  uint8_t DoEffects;
  uint8_t DoSharpen;
  uint8_t NeedsCopy;
  uint8_t DoGlow;
  uint8_t DoGlare;
  uint8_t FirstEye;
  uint8_t SpectralFilm;
  uint8_t HostColorMapping;
  uint8_t UsePrimary;
  uint8_t UseCaustic;
  uint8_t HighQuality;
  int32_t ResolveType;
  int32_t GlareType;
  int32_t ToneType;
  int32_t SharpenType;
  int32_t GlowType;
  int32_t AlbedoChannel;
  int32_t NormalChannel;
  DenoiserHandle Device;
  DenoiserHandle Filter;
  DenoiserHandle ColorBuffer;
  DenoiserHandle OutputBuffer;
  DenoiserHandle AlbedoBuffer;
  DenoiserHandle NormalBuffer;
  std::atomic<int32_t> DenoisePending;
  int32_t Stage;
  int32_t NextItem;
  std::atomic<int32_t> FinishedItems;
  int32_t ItemCount;
  std::atomic<uint8_t> Done;
  std::atomic<uint8_t> Failed;
  std::atomic<uint8_t> Lock;
};
