#pragma once
// What every mesh kind's tree entry shares: an instance takes its master's
// geometry, a mesh with geometry builds it and becomes a master, and the
// record joins the frame's model list.
#include <cstdint>

#include "VemoTracer/accel/BspTreeCreator.h"
#include "VemoTracer/accel/ModelRecord.h"
#include "VemoTracer/scene/VemoBaseLog.h"
#include "shared/interfaces/IVemoRenderCallback.h"

// Levels fold by maximum.
inline void FoldLevel(int32_t* level, int32_t value) {
  if (*level < value) *level = value;
}

// buildMaster(level) builds the chain's geometry and its record (null on
// failure, nothing left behind); buildInstance(geometry, level) builds the
// record of an instance over its master's geometry. Returns the geometry
// resource of the new record, or null with *level raised.
template <class Chain, class BuildMaster, class BuildInstance>
ResourceEntry* AddMeshModel(ModelList* models, MasterTable* masters, uint8_t kind, const Chain* chain,
                            int32_t* level, IVemoRenderCallback* callback, BuildMaster&& buildMaster,
                            BuildInstance&& buildInstance) {
  *level = 0;
  if (!chain || !models) {
    FoldLevel(level, kBspLevelError);
    return nullptr;
  }
  ModelRecord* record = nullptr;
  if (!chain->timeSlices) {
    ModelRecord* master = masters ? masters->Find(chain->geometryId) : nullptr;
    // A master of another kind holds a block this kind cannot read.
    if (!master || master->kind != kind) {
      FoldLevel(level, 1);
      gVemoLog.Error()->AppendText(u"  An instance without master geometry")->End();
      return nullptr;
    }
    gVemoLog.Info()->AppendText(u"  An instance")->End();
    record = buildInstance(master->geometry, level);
    if (!record) return nullptr;
  } else {
    gVemoLog.Info()->AppendText(u"  Contains geometry")->End();
    if (callback) callback->SetStatusDetail(u"BSP", false);
    record = buildMaster(level);
    if (callback) callback->SetStatusDetail(u"", false);
    if (!record) return nullptr;
    // Without an entry only later instances lose the reuse.
    if (masters && !masters->Insert(chain->geometryId, record)) FoldLevel(level, 4);
  }
  ResourceEntry* geometry = record->geometry;
  if (!models->Add(record, chain->objectId, chain->clientKey)) return nullptr;
  return geometry;
}
