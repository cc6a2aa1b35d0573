#pragma once
// The per-pass octrees (gather spheres, surface and medium pass records).
// The frame lifecycle only empties them.

class SphereOctree {
 public:
  // With freeAll the node storage goes back too, not only the contents.
  void Clear(bool freeAll);
};

class PassRecordOctree {
 public:
  void Clear(bool freeAll);
};

// Built at library start-up, released at unload.
extern SphereOctree* gSphereOctree;
extern PassRecordOctree* gSurfacePassRecords;
extern PassRecordOctree* gMediumPassRecords;
