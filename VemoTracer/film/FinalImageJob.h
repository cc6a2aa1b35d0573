#pragma once
// The job that turns the main camera's film into the finished picture:
// resolve, glow, glare, host colour mapping, tone, sharpening and denoising,
// each stage cut into items that any number of threads take one at a time.
#include <atomic>
#include <climits>
#include <cstdint>

class Film;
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
  Film* Sampler;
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
  // The blend amount of stage 13: NoiseReductionAmount at set-up, limited
  // to [0, 1] so the blend stays between the original and the denoised.
  float BlendAmount;
  // Stage 12: a thread 0 has taken the denoiser run (guarded by Lock).
  uint8_t DenoiseClaimed;
};

// Set-up and release must not overlap steps of the same job (the callers
// separate them by the end of a parallel region or a barrier).
// Set-up (releases the previous job first): 0, or 4 when the job could not
// be set up (no memory, or denoising asked for and unavailable); a failed
// set-up keeps nothing allocated and leaves Failed and Done set.
void InitFinalImageJob(FinalImageJob& job, Film* sampler);
int32_t BeginFinalImageJob(FinalImageJob& job, Film& film, const FinalImageJobParams& p);
// Takes and does one item of the current stage, as thread
// omp_get_thread_num(); does nothing without a callback or for a job that
// failed, was released or is done.
void StepFinalImageJob(FinalImageJob& job, IVemoRenderCallback* callback);
void ReleaseFinalImageJob(FinalImageJob& job);

// The film's operations on its FinalJob.
// Runs the whole job; hands the picture (the caller frees it with
// PoolFreeIfAny) and its row stride out. Without a callback: 0 and no
// picture; a failed set-up: 4 and no picture.
int32_t RunFinalImage(Film& film, IVemoRenderCallback* callback, float** image, int32_t* rowStride,
                      const FinalImageJobParams& p);
// RunFinalImage, then the picture's rows without the filter border go to the
// host's frame buffer.
int32_t RunAndShowFinalImage(Film& film, IVemoRenderCallback* callback, const FinalImageJobParams& p);
int32_t BeginFinalImage(Film& film, const FinalImageJobParams& p);
void StepFinalImage(Film& film, IVemoRenderCallback* callback);
// Sends the finished picture to the host; the picture stays with the job.
void ShowFinalImage(Film& film, IVemoRenderCallback* callback);
void ReleaseFinalImage(Film& film);
bool IsFinalImageDone(const Film& film);
bool HasFinalImageFailed(const Film& film);

// Test hooks: null in production. StageEntered sees every stage the job
// enters (set-up's first stage included), called by the thread that moves
// the job on, one at a time. The three denoiser members, when set, replace
// the denoiser's set-up, run and release.
struct FinalImageJobHooks {
  void (*StageEntered)(const FinalImageJob& job, int32_t stage, void* context);
  void (*DenoiserSetup)(FinalImageJob& job);
  void (*DenoiserRun)(FinalImageJob& job);
  void (*DenoiserRelease)(FinalImageJob& job);
  void* Context;
};
extern FinalImageJobHooks* gFinalImageJobHooks;
