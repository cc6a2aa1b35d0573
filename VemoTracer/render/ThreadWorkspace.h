#pragma once
// Everything one render thread needs to trace paths without allocating: the
// per-pass switches and settings copies the kernels read, the scratch
// records of the kernels and their helpers, the record lists that feed the
// pass's trees, the two results of the kernel calls, the deferred slot and
// the batch of camera rays. One block of virtual memory per thread and
// render; only its own thread writes it.
#include <cstdint>

#include "VemoTracer/accel/RayQuery.h"
#include "VemoTracer/camera/CameraSampleBlock.h"
#include "VemoTracer/lights/AdaptationState.h"
#include "VemoTracer/lights/LightRequests.h"
#include "VemoTracer/render/AdaptationCells.h"
#include "VemoTracer/render/CameraRay.h"
#include "VemoTracer/render/PathRecords.h"
#include "VemoTracer/render/Media.h"
#include "VemoTracer/render/ShadingPoint.h"
#include "VemoTracer/render/StartMedium.h"
#include "VemoTracer/util/PassRecordOctree.h"
#include "VemoTracer/util/SphereOctree.h"

class CameraSampler;

inline constexpr int kLayerEntrySlots = 5120;
inline constexpr int kLayerStackCapacity = 1024;
inline constexpr int kLayerEntryBytes = 64;
inline constexpr int kWorkspaceHitRecords = 32;
inline constexpr int kPathVertexSlots = 256;
inline constexpr int kLightRequestBlocks = 6;
inline constexpr int kWorkspaceShadingPoints = 6;
inline constexpr int kRecordedRandomStates = 16384;
inline constexpr uint64_t kRecordListStartCapacity = 8192;

// The shading points of a workspace, by use.
// (The start-medium probe keeps its own, in its probe record.)
enum class WorkspacePoint : int { Kernel = 0, SubpathHit, SubpathBounce, Retrace, Spare1, Spare2 };
inline constexpr int kWorkspaceMediumStacks = 7;

struct LayerStackDescriptor {
  void* entries;
  int32_t capacity;
  int32_t count;
};

// The splat lists keep the descriptor form until their records are written.
struct RecordListDescriptor {
  void* data;
  uint64_t count;
  uint64_t capacity;
  uint64_t spare;
};

struct alignas(32) ThreadWorkspace {
  // --- Header: switches and copies, refreshed by InitFlags every pass ---
  alignas(32) int32_t laneMask[8];
  Float4 footprintA;
  Float4 footprintB;
  Float4 imageCentre;
  Float4 inverseImageSize;
  Float4 pixelCentre;
  Float4 regionBounds;
  uint8_t emitterAdaptation;
  uint8_t pathAdaptation;
  uint8_t volumePathAdaptation;
  uint8_t trainedGuides;
  uint8_t trainedVolumeGuides;
  uint8_t spectral;
  uint8_t depthOfField;
  uint8_t motionBlur;
  uint8_t anyCausticDetection;
  uint8_t detectPureRT;
  uint8_t detectDOF;
  uint8_t detectHairsAndParticles;
  uint8_t causticParticles;
  uint8_t passTrees;
  uint8_t deferredPhase;
  uint8_t hasLens;
  uint8_t hasProjection;
  uint8_t lightSwitch;
  uint8_t anyCoverage;
  uint8_t coverageKind22;
  uint8_t coverageKind23;
  uint8_t coverageKind24;
  int32_t numEmitterSamples;
  int32_t maxDepth;
  int32_t maxEventsGI;
  int32_t maxVolumetricScatter;
  int32_t russianRouletteStartDepth;
  int32_t causticMaxGI;
  int32_t causticMaxV;
  int32_t causticMinSpecularsTotal;
  int32_t causticMinSpecularsR;
  int32_t causticMinSpecularsT;
  int32_t causticMaxSpecularsTotal;
  int32_t causticMaxSpecularsR;
  int32_t causticMaxSpecularsT;
  float sceneDiameter;
  float defaultSegmentLength;
  float lowLightThreshold;
  float causticRateVol;
  float causticRateInd;
  int32_t threadIndex;
  int32_t forceStartingMedium;
  int32_t startingMediumMaterial;  // -1 unless forcing
  int32_t startingMediumDependsOnPixel;
  int32_t maxDepthSDS;
  int32_t splitCount;  // GI splits of a camera path, 1..16
  int32_t channelCount;
  int32_t surfaceChainLength;
  int32_t volumeChainLength;
  int32_t surfaceChainCount;
  int32_t volumeChainCount;
  float lightSampleDensity;
  float subpathPassValue;
  int32_t pathVertexCount;
  int32_t passRayCount;  // rays of the current kernel call
  AdaptationCounts adaptationCounts;  // cells added to the emitter, path and volume-path tables
  CameraSampler* renderElements;  // the camera whose film holds the channels
  LayerStackDescriptor layerStack;

  // --- Regions ---
  alignas(32) uint8_t layerArea[kLayerEntrySlots * kLayerEntryBytes];
  StartMediumCache startStack;  // the camera paths' start media of this pass
  HitRecord hitBuffer[kWorkspaceHitRecords];
  PathVertexRecord pathVertices[2][kPathVertexSlots];
  PassRecordBuffer surfaceRecords;
  PassRecordBuffer mediumRecords;
  RecordListDescriptor surfaceSplats;
  RecordListDescriptor mediumSplats;
  SphereRecordBuffer spheres;
  DirectLightQuery lightRequests[kLightRequestBlocks];
  PathState pathRecords[2];  // the second holds the kernel's GI split snapshot
  TraversalContext rayQuery;
  MediumStack mediumStacks[kWorkspaceMediumStacks];
  ActiveMedia activeMedia;  // the merged media of the segment being traced
  StartMediumProbe probe;
  ShadingPoint shadingPoints[kWorkspaceShadingPoints];
  uint64_t randomStates[kRecordedRandomStates][2];
  PathResult results[2];  // the kernel's output; the resume chain's current and proposal
  // Links by which the scheduler chains this workspace and its lists.
  ThreadWorkspace* nextWorkspace;
  PassRecordBufferChain surfaceLink;
  PassRecordBufferChain mediumLink;
  SphereBufferChain sphereLink;
  DeferredPathRecord deferredSlot;
  BucketSampleBlock batchSideOutput;
  PixelSampleBlock pixelSideOutput;
  RayBatch rays;
  // Shadow rays: their own hit point, the copy of the path's medium stack
  // that their boundaries change, and the media merged from it.
  ShadingPoint shadowPoint;
  MediumStack shadowStack;
  ActiveMedia shadowMedia;

  // Contribution routing: set while a pass gathers caustics, so that the
  // render elements take the contributions by their caustic-pass byte.
  uint8_t causticPass;

  // Emitter rays: the hit point their walks set up (their merged media are
  // the shadow rays' record, never in use at the same time).
  ShadingPoint emitterPoint;

  // Empties the record lists (the first four, or all five).
  void ClearRecordLists(bool spheresToo);
  ShadingPoint& Point(WorkspacePoint which) { return shadingPoints[static_cast<int>(which)]; }

  // The per-pass refresh of the header from the frame's settings and the
  // camera.
  void InitFlags(int32_t thread, const CameraSampler* camera);
  // Destroys the parts and releases the record lists' memory.
  void Release();
};

// A workspace in committed virtual memory, set up: null when the memory
// cannot be had. Release with DestroyThreadWorkspace.
ThreadWorkspace* CreateThreadWorkspace(CameraSampler* camera);
void DestroyThreadWorkspace(ThreadWorkspace* workspace);

// The clamp of a sample value: in spectral mode every lane to at most
// `limit`; otherwise lanes 0 to 2 scaled by one factor so that their largest
// is at most `limit`. Then every lane outside (0, 1e30) becomes 0.
Spectrum8 ClampSampleValue(const Spectrum8& value, float limit, bool spectral);
