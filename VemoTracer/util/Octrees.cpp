#include "VemoTracer/util/Octrees.h"

SphereOctree* gSphereOctree = nullptr;
PassRecordOctree* gSurfacePassRecords = nullptr;
PassRecordOctree* gMediumPassRecords = nullptr;

void SphereOctree::Clear(bool) {}
void PassRecordOctree::Clear(bool) {}
