#pragma once
// Ray against one piece of a cubic hair segment with varying radius: the
// curve is brought into a frame whose z axis is the ray, split until short
// enough against its radius (halves that cannot hold a nearer entry are
// culled), and finished by testing eight sample spheres (or flattened
// ellipsoids) of the segment.
#include <cstdint>

// The frame of one ray: origin at the ray's minimum distance, z along the
// unit direction, so frame z is a distance in object-space units.
struct FurRayFrame {
  float origin[3];
  float axisX[3], axisY[3], axisZ[3];

  // `direction` may have any non-zero length; the frame uses it normalised.
  static FurRayFrame Make(const float origin[3], const float direction[3], float minDistance);
  void ToFrame(const float p[3], float out[3]) const;
  void FromFrame(const float v[3], float out[3]) const;
};

struct FurPieceHit {
  float z;               // frame distance of the entry point
  float curveParameter;  // along the whole segment
  float u, v;            // surface coordinates
  float normal[3];       // object space, not normalised
  float tangent[3];      // object space, not normalised
};

// Precision factor of a hair detail index (8 when there is none); indices
// outside the table are clamped to it.
float FurPrecisionOf(const void* attributes);

// Nearest entry of the ray into the tube of piece `piece` of 2^level of the
// segment P (x, y, z, radius per control point, object space) before the
// frame distance `limit`. `shape` is the segment's 16-bit shape field.
bool IntersectFurPiece(const float P[4][4], int32_t level, int32_t piece, uint16_t shape, float precision,
                       float limit, const FurRayFrame& frame, FurPieceHit* hit);
