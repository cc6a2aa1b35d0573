// Placeholder until the geometry readers land.
#include "shared/scenefile/SceneFile.h"

namespace scenefile {
int32_t SceneFileReader::ReadTriangleMeshChunk(VMSC_Load::TriangleMesh** out, bool, uint64_t* p) { *out = nullptr; return NextChunkOfKind(ChunkKind::TriangleMesh, p) ? status : status = reader::kBadData; }
int32_t SceneFileReader::ReadFurChunk(VMSC_Load::FurMesh** out, uint64_t* p) { *out = nullptr; return NextChunkOfKind(ChunkKind::Hair, p) ? status : status = reader::kBadData; }
int32_t SceneFileReader::ReadParticlesChunk(VMSC_Load::SprMesh** out, uint64_t* p) { *out = nullptr; return NextChunkOfKind(ChunkKind::Particles, p) ? status : status = reader::kBadData; }
}  // namespace scenefile
