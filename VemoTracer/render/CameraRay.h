#pragma once
// One camera ray as the cameras hand it to the tracing code: the world-space
// ray with its differentials, its time and wavelengths, the generator state
// it continues with, and where the film puts its result.
#include <cstdint>

// The path state a ray starts with; the blue-noise cameras set the three
// blue-noise words.
struct CameraPathState {
  float Values[5];
  int32_t blueNoisePixel;
  int32_t Words[2];
  int32_t Word3;
  int32_t blueNoiseDimension;
  int32_t blueNoiseSample;
  uint64_t Counter;

  void Reset() {
    for (float& v : Values) v = -1.0f;
    blueNoisePixel = 0;
    Words[0] = Words[1] = -1;
    Word3 = 0;
    blueNoiseDimension = 65536;
    blueNoiseSample = 0;
    Counter = 1;
  }
};

struct alignas(32) CameraRay {
  float origin[4] = {};     // w = 1
  float direction[4] = {};  // w = 0
  float wavelengthSamples[8] = {};
  float time = 0;
  int32_t auxWord = 0;
  float maxDistance = 0;
  float timeAdaptationU = 0;
  float lensPoint[2] = {};
  // Perspective rays: the stereo eye offset and shift; orthographic rays: x
  // and y of the unit camera-space direction.
  float stereoEyeOffset = 0;
  float stereoShift = 0;
  float diffOriginX[4] = {};
  float diffOriginY[4] = {};
  float diffDirectionX[4] = {};
  float diffDirectionY[4] = {};
  float throughput[8] = {};
  float wavelengthPositions[8] = {};
  uint64_t rngState[2] = {};
  CameraPathState pathState;
  uint64_t rngStartState[2] = {};
  float spectralWeights[8] = {};
  float filmU = 0;
  float filmV = 0;
  uint16_t bucketIndex = 0;
  uint8_t filmTarget = 0;  // bit 0 the pass parity, bit 1 the right eye
  uint8_t isStereo = 0;
  int32_t pixelCol = 0;
  int32_t pixelRow = 0;
  float sampleScale = 0;  // the film divides the sample's colour by it
  float pixelConeInvSolidAngle = 0;
  float pixelConeTan = 0;
  float nearOffset = 0;
  float timeWeight = 0;
  float lensTransmission = 0;

  // Every field starts at zero, the path state at its start values.
  CameraRay() { pathState.Reset(); }
};

inline constexpr int kRayBatchCapacity = 256;

// The thread's array of camera rays that a bucket call fills.
struct RayBatch {
  CameraRay Rays[kRayBatchCapacity];
};
