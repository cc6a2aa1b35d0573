// Placeholder until the record payloads land.
#include "VemoTracer/scene/SceneFileWriter.h"

int32_t SceneFileWriter::WriteFileTextureChunk(const FileTextureRecord&) { return status ? status : status = kInvalidData; }
int32_t SceneFileWriter::WriteMemoryTextureChunk(const MemoryTextureRecord&) { return status ? status : status = kInvalidData; }
int32_t SceneFileWriter::WriteTexmapChunk(const TexmapRecord&) { return status ? status : status = kInvalidData; }
int32_t SceneFileWriter::WriteMaterialChunk(const MaterialRecord&) { return status ? status : status = kInvalidData; }
int32_t SceneFileWriter::WriteCameraChunk(const bridgeCamera&) { return status ? status : status = kInvalidData; }
int32_t SceneFileWriter::WriteLightChunk(const bridgeLight&) { return status ? status : status = kInvalidData; }
