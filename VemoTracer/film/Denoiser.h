#pragma once
// The optional denoising library, loaded at run time from the core's folder
// and used through its published C interface.
#include <cstddef>

struct FinalImageJob;

// The library's entry points, looked up by name; the table exists only when
// every one of them was found.
struct DenoiserApi {
  void* (*oidnNewDevice)(int type);
  void (*oidnReleaseDevice)(void* device);
  void (*oidnSetDeviceBool)(void* device, const char* name, bool value);
  void (*oidnSetDeviceInt)(void* device, const char* name, int value);
  void (*oidnCommitDevice)(void* device);
  void* (*oidnNewBuffer)(void* device, size_t byteSize);
  void* (*oidnGetBufferData)(void* buffer);
  void (*oidnReleaseBuffer)(void* buffer);
  void* (*oidnNewFilter)(void* device, const char* type);
  void (*oidnReleaseFilter)(void* filter);
  void (*oidnSetFilterImage)(void* filter, const char* name, void* buffer, int format, size_t width, size_t height,
                             size_t byteOffset, size_t pixelByteStride, size_t rowByteStride);
  void (*oidnSetFilterBool)(void* filter, const char* name, bool value);
  void (*oidnSetFilterInt)(void* filter, const char* name, int value);
  void (*oidnCommitFilter)(void* filter);
  void (*oidnExecuteFilter)(void* filter);
};

inline constexpr int kDenoiserFormatFloat3 = 3;

// Loads the library once per process from the folder of the core path; when
// it is missing, rendering goes on without denoising and nothing is reported.
void LoadDenoiserLibrary();
// Releases the library (at unload).
void ReleaseDenoiserLibrary();
bool IsDenoiserAvailable();
// The bound entry points, or null while the library is not loaded.
const DenoiserApi* GetDenoiserApi();

// The final image job's denoiser steps: set-up (after the job's pictures
// exist; may set the job's Failed), the run (stage 12, one thread) and the
// release of whatever the set-up made.
void DenoiserSetup(FinalImageJob& job);
void DenoiserRun(FinalImageJob& job);
void DenoiserRelease(FinalImageJob& job);
