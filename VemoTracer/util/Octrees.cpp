#include "VemoTracer/util/Octrees.h"

SphereOctree* gSphereOctree = nullptr;
PassRecordOctree* gSurfacePassRecords = nullptr;
PassRecordOctree* gMediumPassRecords = nullptr;
