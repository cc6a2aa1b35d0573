// Placeholder until the geometry payloads land.
#include "VemoTracer/scene/SceneFileWriter.h"

int32_t SceneFileWriter::WriteTriangleMeshChunk(const bridgeTriangleMesh&) { return status ? status : status = kInvalidData; }
int32_t SceneFileWriter::WriteFurChunk(const bridgeFurMesh&) { return status ? status : status = kInvalidData; }
int32_t SceneFileWriter::WriteParticlesChunk(const bridgeSprMesh&) { return status ? status : status = kInvalidData; }
