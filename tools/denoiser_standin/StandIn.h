#pragma once
// Control and report interface of the stand-in denoising library used by the
// tests. The library also exports the denoiser's own C entry points.
#include <cstddef>
#include <cstdint>

enum StandinMode : int32_t {
  kStandinIdentity = 0,    // output = colour
  kStandinBlur = 1,        // 3x3 blur, edge-aware through albedo / normal
  kStandinFailDevice = 2,  // oidnNewDevice returns null
  kStandinFailFilter = 3,  // oidnNewFilter returns null
};

// Bits of StandinReport::ImagesSet.
enum StandinImage : uint32_t {
  kStandinColor = 1,
  kStandinOutput = 2,
  kStandinAlbedo = 4,
  kStandinNormal = 8,
};

struct StandinReport {
  int32_t LiveDevices;
  int32_t LiveFilters;
  int32_t LiveBuffers;
  int32_t DevicesMade;  // oidnNewDevice calls
  int32_t DeviceType;   // of the last oidnNewDevice call
  int32_t NumThreads;   // last "numThreads", -1 if never set
  int32_t Hdr;          // last "hdr", -1 if never set
  int32_t Quality;      // last "quality", -1 if never set
  int32_t ExecuteCount;
  int32_t Errors;       // calls out of order or with bad images
  uint32_t ImagesSet;   // StandinImage bits of the last executed (or committed) filter
  int32_t Reserved;
  double AlbedoSum;     // sum of the albedo (normal) values read at the last execution
  double NormalSum;
  char FilterType[16];  // of the last oidnNewFilter call
};

extern "C" {
// Mode and counters back to their start (identity, nothing seen); objects
// still alive keep counting.
void standinReset();
void standinSetMode(int mode);
// The n-th following oidnNewBuffer call (1 = the next) returns null; 0 = none.
void standinFailBuffer(int n);
void standinGetReport(StandinReport* out);
}
