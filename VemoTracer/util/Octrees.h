#pragma once
// The per-pass octrees (gather spheres, surface and medium pass records).
// The frame lifecycle only empties them.
#include "VemoTracer/util/PassRecordOctree.h"
#include "VemoTracer/util/SphereOctree.h"

// Built at library start-up, released at unload.
extern SphereOctree* gSphereOctree;
extern PassRecordOctree* gSurfacePassRecords;
extern PassRecordOctree* gMediumPassRecords;
