#pragma once
// Geometry objects that cross the library boundary: chains of triangle meshes,
// hair objects and sphere-particle objects, each with an optional static slice
// (topology) and a list of time slices (one per motion sample).
//
// Every module has its own heap, so each object carries the allocator of the
// side that made it: arrays go through the slice's own Allocate/Free, objects
// through their own Release. The byte layout (g++ Itanium ABI: vtable pointer
// at 0, then the members) is read by the other side and is checked below.
//
// Fields marked UNTRUSTED are counts, or arrays of indices, that come from
// another module or from a scene file: a consumer checks them against the
// arrays they describe before indexing anything with them.
#include <cstdint>

#include "shared/records/Layout.h"
#include "shared/records/TrackOpRecord.h"

class bridgeStaticSlice;
class bridgeTimeSlice;
class bridgeFurTimeSlice;
class bridgeSprTimeSlice;

// ---------------------------------------------------------------------------
// Array elements

// One corner of a triangle: a normal and eight UVW entries. Entries from the
// mesh's numUVWChannels on are zero.
struct CornerRecord {
  float normal[4];  // x, y, z, w (w = 1.0)
  float uvw[8][4];  // u, v, w, fourth value
};

struct EdgeCreaseRecord {
  int32_t vertex0;  // UNTRUSTED index into the positions
  int32_t vertex1;  // UNTRUSTED index into the positions
  float weight;     // the host's weight times 10
};

struct VertexCreaseRecord {
  int32_t vertex;  // UNTRUSTED index into the positions
  float weight;
};

// One cubic curve segment of a hair strand.
struct HairSegment {
  float controlPoints[4][4];  // x, y, z and the strand width at each point
  float segmentValues[2];
  float startValue;   // at the segment's start knot
  float endValue;     // at the segment's end knot
  float strandValue;  // per strand
  uint32_t materialAndIndex;  // low 24 bits material id, high 8 bits index within the strand
  int32_t sliceIndex;         // UNTRUSTED: index of this segment in the slice
  int32_t prevSegment;        // UNTRUSTED: previous segment of the strand, -1 for the first
  int32_t nextSegment;        // UNTRUSTED: next segment of the strand, -1 for the last
  uint8_t reserved[12];

  uint32_t MaterialId() const { return materialAndIndex & 0xFFFFFFu; }
  uint32_t IndexInStrand() const { return materialAndIndex >> 24; }
};

struct SphereParticle {
  float position[3];
  float radius;
  float values[3];  // further per-particle values, zero when the host has none
  int32_t materialId;
};

// ---------------------------------------------------------------------------
// Slices. Allocate gives a 64-byte aligned block from the slice maker's heap
// (null when out of memory); Free takes it back (null ignored); Release
// deletes the slice on its maker's heap; FreeArrays frees every array through
// Free, nulls the pointers and returns 0 (a second call does nothing).

class bridgeStaticSlice {
 public:
  virtual void* Allocate(uint64_t bytes) = 0;
  virtual void Free(void* block) = 0;
  virtual void Release() = 0;
  virtual int32_t FreeArrays() = 0;
  virtual ~bridgeStaticSlice();

  // Every array is optional (null when absent). Contents are UNTRUSTED
  // indices: a consumer checks each against numVertices / numCorners.
  int32_t* triVertices = nullptr;  // numTriangles x 3 vertex indices
  int32_t* triCorners = nullptr;   // numTriangles x 4: three corner indices, then the material id
  EdgeCreaseRecord* edgeCreases = nullptr;      // numEdgeCreases records
  VertexCreaseRecord* vertexCreases = nullptr;  // numVertexCreases records
  uint32_t* triangleBits = nullptr;    // (numTriangles + 31) / 32 words, one bit per triangle
  uint32_t* smoothingGroups = nullptr;  // numTriangles words
  uint32_t* edgeVisibility = nullptr;  // (3 x numTriangles + 31) / 32 words, a bit per edge
  int32_t numVertices = 0;       // UNTRUSTED: positions of every time slice
  int32_t numTriangles = 0;      // UNTRUSTED
  int32_t numCorners = 0;        // UNTRUSTED: corners of every time slice
  int32_t numUVWChannels = 0;    // UNTRUSTED: 0 to 8
  int32_t numEdgeCreases = 0;    // UNTRUSTED
  int32_t numVertexCreases = 0;  // UNTRUSTED
};

// One motion sample of a triangle mesh.
class bridgeTimeSlice {
 public:
  virtual void* Allocate(uint64_t bytes) = 0;
  virtual void Free(void* block) = 0;
  virtual void Release() = 0;
  virtual int32_t FreeArrays() = 0;
  virtual ~bridgeTimeSlice();

  bridgeTimeSlice* next = nullptr;
  float time0 = 0.0f;
  float time1 = 0.0f;  // some hosts leave it 0; the core clamps and orders both
  float* positions = nullptr;       // numVertices x (x, y, z, w = 1.0)
  CornerRecord* corners = nullptr;  // numCorners records
  void* scratch = nullptr;  // mesh processing's work array during the Add call; never stored
};

class bridgeFurTimeSlice {
 public:
  virtual void* Allocate(uint64_t bytes) = 0;
  virtual void Free(void* block) = 0;
  virtual void Release() = 0;
  virtual int32_t FreeArrays() = 0;
  virtual ~bridgeFurTimeSlice();

  bridgeFurTimeSlice* next = nullptr;
  float time0 = 0.0f;
  float time1 = 0.0f;
  HairSegment* segments = nullptr;  // numSegments records of the mesh
};

class bridgeSprTimeSlice {
 public:
  // Also stores the byte count of the block in *byteCount (callers pass
  // &particleBytes); 0 when the block cannot be had.
  virtual void* Allocate(uint64_t bytes, uint64_t* byteCount) = 0;
  virtual void Free(void* block) = 0;
  virtual void Release() = 0;
  virtual int32_t FreeArrays() = 0;
  virtual ~bridgeSprTimeSlice();

  bridgeSprTimeSlice* next = nullptr;
  float time0 = 0.0f;
  float time1 = 0.0f;
  SphereParticle* particles = nullptr;  // numParticles records of the mesh
  uint64_t particleBytes = 0;           // UNTRUSTED: as Allocate reported it
};

// ---------------------------------------------------------------------------
// Meshes. A client passes the first object of a chain to the renderer's Add
// operation and afterwards calls Release on that first object only: it frees
// the whole chain. The interface bases' Release does nothing; every
// implementation overrides it.

class bridgeTriangleMesh {
 public:
  virtual void Release();
  virtual ~bridgeTriangleMesh();

  bridgeTriangleMesh* next = nullptr;
  bridgeStaticSlice* staticSlice = nullptr;  // null for an instance of another mesh's geometry
  bridgeTimeSlice* timeSlices = nullptr;
  TrackOpRecord* transformSamples = nullptr;  // numTransformSamples records
  uint32_t numTransformSamples = 0;           // UNTRUSTED
  int32_t objectId = 0;
  // With a static slice: id under which the geometry may be instanced
  // (negative: never). Without: UNTRUSTED id of the master geometry.
  int32_t geometryId = -1;
  int32_t oracleCamera = 0;  // 0 the main camera; unknown ids fall back to it
  int32_t instanceId = -1;
  int32_t objectValue = 0;     // 0 to 255
  int32_t silent = 0;          // nonzero: no per-object log lines
  int32_t motionSegments = 1;  // UNTRUSTED: clamped to 1..255 by the core
  uint32_t objectMatteId = 0;  // MurmurHash3_x86_32 of name
  uint32_t assetMatteId = 0;   // of assetName
  float objectColor[3] = {1.0f, 1.0f, 1.0f};
  float objectParams[3] = {0.0f, 0.0f, 0.0f};
  // MeshSubdivisionSettings, owned by mesh processing; carried unread here.
  uint8_t subdivision[52] = {};
  char16_t name[64] = {};
  char16_t assetName[64] = {};  // name of the top-level parent
  uint8_t reserved0[4] = {};
  uint64_t clientKey = 0;  // host handle, matched by GetObjectIndex
  uint8_t reserved1[8] = {};
};

class bridgeFurMesh {
 public:
  virtual void Release();
  virtual ~bridgeFurMesh();

  bridgeFurMesh* next = nullptr;
  bridgeFurTimeSlice* timeSlices = nullptr;
  int32_t numSegments = 0;  // UNTRUSTED: HairSegments of every time slice
  int32_t reserved0 = 0;
  TrackOpRecord* transformSamples = nullptr;
  // HairSettings, owned by the hair geometry; carried unread here.
  uint8_t hair[52] = {};
  uint32_t numTransformSamples = 0;  // UNTRUSTED
  int32_t objectId = 0;
  int32_t silent = 0;
  uint32_t objectMatteId = 0;
  uint32_t assetMatteId = 0;
  float objectColor[3] = {1.0f, 1.0f, 1.0f};
  float objectParams[3] = {0.0f, 0.0f, 0.0f};
  int32_t geometryId = -1;
  int32_t instanceId = -1;
  int32_t motionSegments = 1;  // UNTRUSTED
  int32_t objectValue = 0;
  char16_t name[64] = {};
  char16_t assetName[64] = {};
  uint64_t clientKey = 0;
  uint8_t reserved1[8] = {};
};

class bridgeSprMesh {
 public:
  virtual void Release();
  virtual ~bridgeSprMesh();

  bridgeSprMesh* next = nullptr;
  bridgeSprTimeSlice* timeSlices = nullptr;
  uint64_t clientKey = 0;
  TrackOpRecord* transformSamples = nullptr;
  int32_t numParticles = 0;          // UNTRUSTED: particles of every time slice
  uint32_t numTransformSamples = 0;  // UNTRUSTED
  int32_t objectId = 0;
  int32_t silent = 0;
  uint32_t objectMatteId = 0;
  uint32_t assetMatteId = 0;
  float objectColor[3] = {1.0f, 1.0f, 1.0f};
  float objectParams[3] = {0.0f, 0.0f, 0.0f};
  int32_t geometryId = -1;
  int32_t instanceId = -1;
  int32_t motionSegments = 1;  // UNTRUSTED
  int32_t objectValue = 0;
  char16_t name[64] = {};
  char16_t assetName[64] = {};
  uint8_t reserved0[8] = {};
};

// ---------------------------------------------------------------------------
// Layout checks

VEMO_CHECK_SIZE(CornerRecord, 144);
VEMO_CHECK_OFFSET(CornerRecord, uvw, 16);
VEMO_CHECK_SIZE(EdgeCreaseRecord, 12);
VEMO_CHECK_SIZE(VertexCreaseRecord, 8);
VEMO_CHECK_SIZE(HairSegment, 112);
VEMO_CHECK_OFFSET(HairSegment, segmentValues, 64);
VEMO_CHECK_OFFSET(HairSegment, startValue, 72);
VEMO_CHECK_OFFSET(HairSegment, endValue, 76);
VEMO_CHECK_OFFSET(HairSegment, strandValue, 80);
VEMO_CHECK_OFFSET(HairSegment, materialAndIndex, 84);
VEMO_CHECK_OFFSET(HairSegment, sliceIndex, 88);
VEMO_CHECK_OFFSET(HairSegment, prevSegment, 92);
VEMO_CHECK_OFFSET(HairSegment, nextSegment, 96);
VEMO_CHECK_OFFSET(HairSegment, reserved, 100);
VEMO_CHECK_SIZE(SphereParticle, 32);
VEMO_CHECK_OFFSET(SphereParticle, radius, 12);
VEMO_CHECK_OFFSET(SphereParticle, values, 16);
VEMO_CHECK_OFFSET(SphereParticle, materialId, 28);

VEMO_LAYOUT_BEGIN
VEMO_CHECK_SIZE(bridgeStaticSlice, 88);
VEMO_CHECK_OFFSET(bridgeStaticSlice, triVertices, 8);
VEMO_CHECK_OFFSET(bridgeStaticSlice, triCorners, 16);
VEMO_CHECK_OFFSET(bridgeStaticSlice, edgeCreases, 24);
VEMO_CHECK_OFFSET(bridgeStaticSlice, vertexCreases, 32);
VEMO_CHECK_OFFSET(bridgeStaticSlice, triangleBits, 40);
VEMO_CHECK_OFFSET(bridgeStaticSlice, smoothingGroups, 48);
VEMO_CHECK_OFFSET(bridgeStaticSlice, edgeVisibility, 56);
VEMO_CHECK_OFFSET(bridgeStaticSlice, numVertices, 64);
VEMO_CHECK_OFFSET(bridgeStaticSlice, numTriangles, 68);
VEMO_CHECK_OFFSET(bridgeStaticSlice, numCorners, 72);
VEMO_CHECK_OFFSET(bridgeStaticSlice, numUVWChannels, 76);
VEMO_CHECK_OFFSET(bridgeStaticSlice, numEdgeCreases, 80);
VEMO_CHECK_OFFSET(bridgeStaticSlice, numVertexCreases, 84);

VEMO_CHECK_SIZE(bridgeTimeSlice, 48);
VEMO_CHECK_OFFSET(bridgeTimeSlice, next, 8);
VEMO_CHECK_OFFSET(bridgeTimeSlice, time0, 16);
VEMO_CHECK_OFFSET(bridgeTimeSlice, time1, 20);
VEMO_CHECK_OFFSET(bridgeTimeSlice, positions, 24);
VEMO_CHECK_OFFSET(bridgeTimeSlice, corners, 32);
VEMO_CHECK_OFFSET(bridgeTimeSlice, scratch, 40);

VEMO_CHECK_SIZE(bridgeFurTimeSlice, 32);
VEMO_CHECK_OFFSET(bridgeFurTimeSlice, next, 8);
VEMO_CHECK_OFFSET(bridgeFurTimeSlice, time0, 16);
VEMO_CHECK_OFFSET(bridgeFurTimeSlice, time1, 20);
VEMO_CHECK_OFFSET(bridgeFurTimeSlice, segments, 24);

VEMO_CHECK_SIZE(bridgeSprTimeSlice, 40);
VEMO_CHECK_OFFSET(bridgeSprTimeSlice, next, 8);
VEMO_CHECK_OFFSET(bridgeSprTimeSlice, time0, 16);
VEMO_CHECK_OFFSET(bridgeSprTimeSlice, time1, 20);
VEMO_CHECK_OFFSET(bridgeSprTimeSlice, particles, 24);
VEMO_CHECK_OFFSET(bridgeSprTimeSlice, particleBytes, 32);

VEMO_CHECK_SIZE(bridgeTriangleMesh, 432);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, next, 8);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, staticSlice, 16);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, timeSlices, 24);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, transformSamples, 32);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, numTransformSamples, 40);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, objectId, 44);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, geometryId, 48);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, oracleCamera, 52);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, instanceId, 56);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, objectValue, 60);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, silent, 64);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, motionSegments, 68);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, objectMatteId, 72);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, assetMatteId, 76);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, objectColor, 80);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, objectParams, 92);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, subdivision, 104);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, name, 156);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, assetName, 284);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, reserved0, 412);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, clientKey, 416);
VEMO_CHECK_OFFSET(bridgeTriangleMesh, reserved1, 424);

VEMO_CHECK_SIZE(bridgeFurMesh, 424);
VEMO_CHECK_OFFSET(bridgeFurMesh, next, 8);
VEMO_CHECK_OFFSET(bridgeFurMesh, timeSlices, 16);
VEMO_CHECK_OFFSET(bridgeFurMesh, numSegments, 24);
VEMO_CHECK_OFFSET(bridgeFurMesh, reserved0, 28);
VEMO_CHECK_OFFSET(bridgeFurMesh, transformSamples, 32);
VEMO_CHECK_OFFSET(bridgeFurMesh, hair, 40);
VEMO_CHECK_OFFSET(bridgeFurMesh, numTransformSamples, 92);
VEMO_CHECK_OFFSET(bridgeFurMesh, objectId, 96);
VEMO_CHECK_OFFSET(bridgeFurMesh, silent, 100);
VEMO_CHECK_OFFSET(bridgeFurMesh, objectMatteId, 104);
VEMO_CHECK_OFFSET(bridgeFurMesh, assetMatteId, 108);
VEMO_CHECK_OFFSET(bridgeFurMesh, objectColor, 112);
VEMO_CHECK_OFFSET(bridgeFurMesh, objectParams, 124);
VEMO_CHECK_OFFSET(bridgeFurMesh, geometryId, 136);
VEMO_CHECK_OFFSET(bridgeFurMesh, instanceId, 140);
VEMO_CHECK_OFFSET(bridgeFurMesh, motionSegments, 144);
VEMO_CHECK_OFFSET(bridgeFurMesh, objectValue, 148);
VEMO_CHECK_OFFSET(bridgeFurMesh, name, 152);
VEMO_CHECK_OFFSET(bridgeFurMesh, assetName, 280);
VEMO_CHECK_OFFSET(bridgeFurMesh, clientKey, 408);
VEMO_CHECK_OFFSET(bridgeFurMesh, reserved1, 416);

VEMO_CHECK_SIZE(bridgeSprMesh, 368);
VEMO_CHECK_OFFSET(bridgeSprMesh, next, 8);
VEMO_CHECK_OFFSET(bridgeSprMesh, timeSlices, 16);
VEMO_CHECK_OFFSET(bridgeSprMesh, clientKey, 24);
VEMO_CHECK_OFFSET(bridgeSprMesh, transformSamples, 32);
VEMO_CHECK_OFFSET(bridgeSprMesh, numParticles, 40);
VEMO_CHECK_OFFSET(bridgeSprMesh, numTransformSamples, 44);
VEMO_CHECK_OFFSET(bridgeSprMesh, objectId, 48);
VEMO_CHECK_OFFSET(bridgeSprMesh, silent, 52);
VEMO_CHECK_OFFSET(bridgeSprMesh, objectMatteId, 56);
VEMO_CHECK_OFFSET(bridgeSprMesh, assetMatteId, 60);
VEMO_CHECK_OFFSET(bridgeSprMesh, objectColor, 64);
VEMO_CHECK_OFFSET(bridgeSprMesh, objectParams, 76);
VEMO_CHECK_OFFSET(bridgeSprMesh, geometryId, 88);
VEMO_CHECK_OFFSET(bridgeSprMesh, instanceId, 92);
VEMO_CHECK_OFFSET(bridgeSprMesh, motionSegments, 96);
VEMO_CHECK_OFFSET(bridgeSprMesh, objectValue, 100);
VEMO_CHECK_OFFSET(bridgeSprMesh, name, 104);
VEMO_CHECK_OFFSET(bridgeSprMesh, assetName, 232);
VEMO_CHECK_OFFSET(bridgeSprMesh, reserved0, 360);
VEMO_LAYOUT_END
