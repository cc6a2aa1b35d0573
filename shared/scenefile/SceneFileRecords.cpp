// Placeholder until the record readers land.
#include "shared/scenefile/SceneFile.h"

namespace scenefile {
int32_t SceneFileReader::ReadFileTextureChunk(FileTextureRecord*, uint64_t* p) { return NextChunkOfKind(ChunkKind::FileTexture, p) ? status : status = reader::kBadData; }
int32_t SceneFileReader::ReadMemoryTextureChunk(MemoryTextureRecord*, uint64_t* p) { return NextChunkOfKind(ChunkKind::MemoryTexture, p) ? status : status = reader::kBadData; }
int32_t SceneFileReader::ReadTexmapChunk(TexmapRecord*, uint64_t* p) { return NextChunkOfKind(ChunkKind::Texmap, p) ? status : status = reader::kBadData; }
int32_t SceneFileReader::ReadMaterialChunk(MaterialRecord*, uint64_t* p) { return NextChunkOfKind(ChunkKind::Material, p) ? status : status = reader::kBadData; }
int32_t SceneFileReader::ReadCameraChunk(TempCamera*, uint64_t* p) { return NextChunkOfKind(ChunkKind::CameraDescription, p) ? status : status = reader::kBadData; }
int32_t SceneFileReader::ReadLightChunk(TempLight*, uint64_t* p) { return NextChunkOfKind(ChunkKind::LightDescription, p) ? status : status = reader::kBadData; }
}  // namespace scenefile
