#include "shared/bridge/BridgeMesh.h"

// Out of line so that each module emits the interface vtables once.

bridgeStaticSlice::~bridgeStaticSlice() = default;
bridgeTimeSlice::~bridgeTimeSlice() = default;
bridgeFurTimeSlice::~bridgeFurTimeSlice() = default;
bridgeSprTimeSlice::~bridgeSprTimeSlice() = default;

void bridgeTriangleMesh::Release() {}
bridgeTriangleMesh::~bridgeTriangleMesh() = default;

void bridgeFurMesh::Release() {}
bridgeFurMesh::~bridgeFurMesh() = default;

void bridgeSprMesh::Release() {}
bridgeSprMesh::~bridgeSprMesh() = default;
