#pragma once
// What every mesh kind's tree entry shares: an instance takes its master's
// geometry, a mesh with geometry builds it and becomes a master, and the
// record joins the frame's model list.
#include <cstdint>
#include <cstring>

#include "VemoTracer/accel/BspTreeCreator.h"
#include "VemoTracer/accel/ModelRecord.h"
#include "VemoTracer/core/ResultLevel.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "shared/interfaces/IVemoRenderCallback.h"

// The data-cache resource of a new geometry block of `bytes`, cleared;
// null with *level raised when the user stopped or memory ran out.
inline ResourceEntry* AddGeometryBlock(const Hash128& key, uint64_t bytes, IVemoRenderCallback* callback,
                                       int32_t* level) {
  if (callback && *level == 0) {
    int32_t state = 0;
    if (callback->PollAbort(&state)) FoldLevel(level, kLevelStopped);
  }
  if (*level != 0) return nullptr;
  int32_t lv = 0;
  ResourceEntry* entry = gResourceManager->AddResource(key, bytes, kResourceDataCache, &lv);
  FoldLevel(level, lv);
  if (entry && !entry->data) FoldLevel(level, kLevelOutOfMemory);
  if (*level != 0) {
    if (entry) gResourceManager->ReleaseResource(entry);
    return nullptr;
  }
  std::memset(entry->data, 0, bytes);
  return entry;
}

// The model record over a geometry block whose header (`Header`, with its
// `hash` and `expectedCost`) starts the block; `pass` bounds the block.
template <class Header, class Options>
ModelRecord* BuildBlockModelRecord(const Options& o, ResourceEntry* geometry, ModelBoundsPass pass,
                                   const ModelMeshFields& fields, int32_t threads, IVemoRenderCallback* callback,
                                   int32_t* level) {
  if (!geometry || !geometry->data || geometry->size < sizeof(Header)) {
    FoldLevel(level, kLevelError);
    return nullptr;
  }
  Header h;
  std::memcpy(&h, geometry->data, sizeof(h));
  ModelRecordInput in;
  in.geometry = geometry;
  in.geometryHash = h.hash;
  in.expectedCost = h.expectedCost;
  in.subStepsMinusOne = o.ModelSubStepsMinusOne;
  in.mergeTolerance = o.MergeTolerance;
  in.pass = pass;
  in.passContext = geometry->data;
  int32_t lv = 0;
  ModelRecord* record = BuildModelRecord(in, fields, threads, callback, &lv);
  FoldLevel(level, lv);
  return record;
}

// buildMaster(level) builds the chain's geometry and its record (null on
// failure, nothing left behind); buildInstance(geometry, level) builds the
// record of an instance over its master's geometry. Returns the geometry
// resource of the new record, or null with *level raised.
template <class Chain, class BuildMaster, class BuildInstance>
ResourceEntry* AddMeshModel(ModelList* models, MasterTable* masters, ModelKind kind, const Chain* chain,
                            int32_t* level, IVemoRenderCallback* callback, BuildMaster&& buildMaster,
                            BuildInstance&& buildInstance) {
  *level = 0;
  if (!chain || !models) {
    FoldLevel(level, kLevelError);
    return nullptr;
  }
  ModelRecord* record = nullptr;
  if (!chain->timeSlices) {
    ModelRecord* master = masters ? masters->Find(chain->geometryId) : nullptr;
    // A master of another kind holds a block this kind cannot read.
    if (!master || master->kind != ModelKindByte(kind)) {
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

// The entry of a mesh kind whose `Builder` makes the chain's geometry block:
// a master builds (or finds) its block and the record over it, an instance
// takes its master's block. `makeRecord(options, geometry, level)` builds the
// record over a block; `view` is what the shared flow reads of the chain.
template <class Builder, class Options, class Chain, class View, class MakeRecord>
ResourceEntry* AddBuiltMeshModel(const Options& options, ModelList* models, MasterTable* masters, ModelKind kind,
                                 const Chain* chain, const View* view, int32_t threads, int32_t* level,
                                 IVemoRenderCallback* callback, MakeRecord&& makeRecord) {
  return AddMeshModel(
      models, masters, kind, view, level, callback,
      [&](int32_t* lv) -> ModelRecord* {
        Builder builder(options);
        ResourceEntry* geometry = builder.BuildGeometry(chain, threads, lv, callback);
        if (!geometry) return nullptr;
        ModelRecord* record = makeRecord(builder.working, geometry, lv);
        if (!record) gResourceManager->ReleaseResource(geometry);
        return record;
      },
      [&](ResourceEntry* geometry, int32_t* lv) { return makeRecord(options, geometry, lv); });
}
