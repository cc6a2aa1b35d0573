#pragma once
// Byte layouts of the scene file's payloads. The writer fills them and the
// reader checks and reads them; every offset and count in them comes from a
// file and is checked against the payload before use. Text fields hold
// zero-terminated UTF-8 (mb[n]); a transform sample is stored in 36 bytes.
#include <cstdint>

#include "shared/records/Layout.h"
#include "shared/records/TrackOpRecord.h"

namespace scenefile {

inline constexpr uint32_t kStoredSampleBytes = 36;
inline constexpr uint32_t kNameBytes = 128;
inline constexpr uint32_t kPathBytes = 768;
inline constexpr uint32_t kVolumeChannels = 26;
inline constexpr uint64_t kAbsentChannel = ~uint64_t(0);
inline constexpr uint32_t kMaxUvwChannels = 8;
inline constexpr uint32_t kStoredHairSegmentBytes = 100;

#pragma pack(push, 1)

struct FileTexturePayload {  // kind 11
  int32_t loadFlags;
  float gamma;
  int32_t textureId;
  char name[kNameBytes];
  char path[kPathBytes];
};

struct MemoryTexturePayload {  // kind 12, the pixels follow
  uint64_t length;
  int32_t width;
  int32_t height;
  int32_t loadFlags;
  float gamma;
  int32_t textureId;
  int32_t storageType;
  int32_t pixelType;
  uint64_t pixelsOffset;
  char name[kNameBytes];
};

struct VolumeCachePayload {  // kind 13, the voxel data follows
  uint8_t zero[4];
  int32_t resolution[3];
  float transform[12];
  uint64_t dataBytes;
  uint64_t channelOffsets[kVolumeChannels];
};

struct CameraTransformsPayload {  // kind 3, the samples follow
  uint64_t length;
  uint64_t list1Offset;
  uint32_t count1;
  uint64_t list2Offset;
  uint32_t count2;
  uint64_t list3Offset;
  uint32_t count3;
  int32_t hasTargetOps;
  int32_t targetAxis;
  int32_t hasFocusOps;
  int32_t cameraId;
  float position[3];
  char name[kNameBytes];
};

struct LightTransformsPayload {  // kind 10, the samples follow
  uint64_t length;
  uint64_t samplesOffset;
  uint32_t count;
  int32_t lightId;
  int32_t oracleCamera;
  char name[kNameBytes];
  char secondName[kNameBytes];
};

struct TriangleMeshPayload {  // kind 6
  uint64_t length;
  uint64_t staticOffset;     // 0 without a static slice
  uint64_t firstTimeOffset;  // 0 without time slices
  uint64_t samplesOffset;    // 0 without samples
  uint32_t numSamples;
  int32_t objectId;
  int32_t numTimeBlocks;
  int32_t hasNext;
  int32_t geometryId;
  int32_t oracleCamera;
  int32_t instanceId;
  int32_t objectValue;
  int32_t silent;
  int32_t motionSegments;
  float objectColor[3];
  float objectParams[3];
  uint8_t subdivision[52];
  char name[kNameBytes];
  char assetName[kNameBytes];
};

struct StaticBlockHeader {  // note: corners before triangles
  uint64_t length;
  uint64_t triVertices;
  uint64_t triCorners;
  uint64_t edgeCreases;
  uint64_t vertexCreases;
  uint64_t triangleBits;
  uint64_t smoothingGroups;
  uint64_t edgeVisibility;
  int32_t numVertices;
  int32_t numCorners;
  int32_t numTriangles;
  int32_t numUVWChannels;
  int32_t numEdgeCreases;
  int32_t numVertexCreases;
};

struct TimeBlockHeader {  // a triangle mesh's time slice
  uint64_t length;
  float time0;
  float time1;
  uint64_t positions;
  uint64_t normals;
  uint64_t uvws;
};

struct FurPayload {  // kind 8
  uint64_t length;
  uint64_t firstTimeOffset;
  uint64_t samplesOffset;
  int32_t numTimeBlocks;
  int32_t numSegments;
  uint32_t numSamples;
  int32_t objectId;
  int32_t hasNext;
  int32_t geometryId;
  int32_t instanceId;
  int32_t objectValue;
  int32_t silent;
  int32_t motionSegments;
  float objectColor[3];
  float objectParams[3];
  uint8_t hair[52];
  char name[kNameBytes];
  char assetName[kNameBytes];
};

struct ParticlesPayload {  // kind 7
  uint64_t length;
  uint64_t firstTimeOffset;
  uint64_t samplesOffset;
  int32_t numTimeBlocks;
  int32_t numParticles;
  uint32_t numSamples;
  int32_t objectId;
  int32_t hasNext;
  int32_t geometryId;
  int32_t instanceId;
  int32_t objectValue;
  int32_t silent;
  int32_t motionSegments;
  float objectColor[3];
  float objectParams[3];
  char name[kNameBytes];
  char assetName[kNameBytes];
};

struct ItemBlockHeader {  // a hair or particle time slice
  uint64_t length;
  float time0;
  float time1;
  uint64_t items;
};

#pragma pack(pop)

VEMO_CHECK_SIZE(FileTexturePayload, 908);
VEMO_CHECK_OFFSET(FileTexturePayload, name, 12);
VEMO_CHECK_OFFSET(FileTexturePayload, path, 140);
VEMO_CHECK_SIZE(MemoryTexturePayload, 172);
VEMO_CHECK_OFFSET(MemoryTexturePayload, pixelsOffset, 36);
VEMO_CHECK_OFFSET(MemoryTexturePayload, name, 44);
VEMO_CHECK_SIZE(VolumeCachePayload, 280);
VEMO_CHECK_OFFSET(VolumeCachePayload, transform, 16);
VEMO_CHECK_OFFSET(VolumeCachePayload, dataBytes, 64);
VEMO_CHECK_OFFSET(VolumeCachePayload, channelOffsets, 72);
VEMO_CHECK_SIZE(CameraTransformsPayload, 200);
VEMO_CHECK_OFFSET(CameraTransformsPayload, list2Offset, 20);
VEMO_CHECK_OFFSET(CameraTransformsPayload, list3Offset, 32);
VEMO_CHECK_OFFSET(CameraTransformsPayload, hasTargetOps, 44);
VEMO_CHECK_OFFSET(CameraTransformsPayload, cameraId, 56);
VEMO_CHECK_OFFSET(CameraTransformsPayload, position, 60);
VEMO_CHECK_OFFSET(CameraTransformsPayload, name, 72);
VEMO_CHECK_SIZE(LightTransformsPayload, 284);
VEMO_CHECK_OFFSET(LightTransformsPayload, lightId, 20);
VEMO_CHECK_OFFSET(LightTransformsPayload, name, 28);
VEMO_CHECK_OFFSET(LightTransformsPayload, secondName, 156);
VEMO_CHECK_SIZE(TriangleMeshPayload, 404);
VEMO_CHECK_OFFSET(TriangleMeshPayload, numSamples, 32);
VEMO_CHECK_OFFSET(TriangleMeshPayload, motionSegments, 68);
VEMO_CHECK_OFFSET(TriangleMeshPayload, objectColor, 72);
VEMO_CHECK_OFFSET(TriangleMeshPayload, subdivision, 96);
VEMO_CHECK_OFFSET(TriangleMeshPayload, name, 148);
VEMO_CHECK_OFFSET(TriangleMeshPayload, assetName, 276);
VEMO_CHECK_SIZE(StaticBlockHeader, 88);
VEMO_CHECK_OFFSET(StaticBlockHeader, numVertices, 64);
VEMO_CHECK_OFFSET(StaticBlockHeader, numCorners, 68);
VEMO_CHECK_OFFSET(StaticBlockHeader, numTriangles, 72);
VEMO_CHECK_OFFSET(StaticBlockHeader, numVertexCreases, 84);
VEMO_CHECK_SIZE(TimeBlockHeader, 40);
VEMO_CHECK_SIZE(FurPayload, 396);
VEMO_CHECK_OFFSET(FurPayload, numTimeBlocks, 24);
VEMO_CHECK_OFFSET(FurPayload, numSamples, 32);
VEMO_CHECK_OFFSET(FurPayload, objectColor, 64);
VEMO_CHECK_OFFSET(FurPayload, hair, 88);
VEMO_CHECK_OFFSET(FurPayload, name, 140);
VEMO_CHECK_OFFSET(FurPayload, assetName, 268);
VEMO_CHECK_SIZE(ParticlesPayload, 344);
VEMO_CHECK_OFFSET(ParticlesPayload, numParticles, 28);
VEMO_CHECK_OFFSET(ParticlesPayload, objectId, 36);
VEMO_CHECK_OFFSET(ParticlesPayload, motionSegments, 60);
VEMO_CHECK_OFFSET(ParticlesPayload, objectParams, 76);
VEMO_CHECK_OFFSET(ParticlesPayload, name, 88);
VEMO_CHECK_OFFSET(ParticlesPayload, assetName, 216);
VEMO_CHECK_SIZE(ItemBlockHeader, 24);

// The 36-byte form of a sample: the words at sample bytes 0, 4, 16 to 36,
// then the kind word at byte 8. The other bytes are not stored.
void PackTransformSample(const TrackOpRecord& sample, uint8_t* out);
// Fills the stored words into `sample`, leaving its other bytes as they are.
void UnpackTransformSample(const uint8_t* in, TrackOpRecord* sample);

// Bytes per texel of a memory texture's pixel type; 0 for an unknown type.
uint32_t TexelBytes(int32_t pixelType);

}  // namespace scenefile
