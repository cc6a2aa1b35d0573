// The light compiler: a queued description becomes compiled lights, their
// records and the shared blocks they name (tracks, emission spectra, IES
// profiles), all curves read once at the middle of the shutter.
#include "VemoTracer/lights/LightCompile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/lights/EmissionLookups.h"
#include "VemoTracer/lights/IesProfile.h"
#include "VemoTracer/lights/LightCompile.h"
#include "VemoTracer/lights/LightDispatch.h"
#include "VemoTracer/lights/LightRecords.h"
#include "VemoTracer/lights/MeshLight.h"
#include "VemoTracer/lights/PolygonCompile.h"
#include "VemoTracer/util/SplineCurve.h"
#include "VemoTracer/util/TransformTrack.h"
#include "shared/memory/Pool.h"
#include "shared/records/LightDescription.h"
#include "shared/records/RenderSettings.h"

namespace {

constexpr float kFullSphereHalfAngle = 3.1406162f;  // pi - 2^-10 as a float
constexpr float kTinyCosine = 9.5367432e-07f;
constexpr float kProjectorLow = 0.0009765625f;  // 2^-10
constexpr float kNearOne = 0.99999905f;

}  // namespace

float CompileCurveAt(const SplineCurve4& c, float t) { return EvaluateSplineCurve(c, t, kLightCurveTolerance); }

float ConeCosine(float angle) {
  const float h = angle * 0.5f;
  if (!(h > 0.0f)) return 1.0f;
  if (h >= kFullSphereHalfAngle) return -1.0f;
  return std::max(0.0f, std::cos(h));
}

LightTrack::~LightTrack() { PoolFreeIfAny(track); }

LightTrack BuildLightTrack(const PendingLight& p, int32_t* level) {
  LightTrack h;
  uint64_t size = 0;
  int32_t lv = 0;
  h.track = BuildTrackWithShutter(p.Extra(), p.extraCount, &size, &lv);
  if (!h.track && lv < 4) lv = 4;
  *level = std::max(*level, lv == 2 ? 0 : lv);
  return h;
}

int32_t InternTrack(RenderState& state, const TransformTrack* track, int32_t* index) {
  *index = -1;
  if (!track) return 0;
  const uint64_t size = GetTrackSize(track);
  const uint32_t units = uint32_t((size + 63) / 64);
  std::vector<uint8_t> block(uint64_t(units) * 64, 0);
  std::memcpy(block.data(), track, size);
  return state.InternData(block.data(), units, uint32_t(size), index);
}

int32_t InternIesProfile(RenderState& state, const char16_t* path, int32_t mode, int32_t* index) {
  *index = -1;
  if (mode != 2 || !path[0]) return 0;
  const uint64_t key = IesProfileKey(path, mode);
  const int32_t found = state.FindData(key);
  if (found >= 0) {
    *index = found;
    return 0;
  }
  std::vector<uint8_t> block;
  const int32_t level = ReadIesProfile(path, mode, &block);
  if (level != 0) return level;
  return state.InternDataKeyed(key, block.data(), uint32_t(block.size() / 64), index);
}

int32_t CompileEmission(RenderState& state, const LightDescHead& head, float tmid, float colour[3],
                        int32_t* spectrumIndex) {
  EmissionRecord record;
  int32_t level = CompileEmissionColour(head, tmid, &record);
  std::memcpy(colour, record.colour, sizeof(record.colour));
  *spectrumIndex = -1;
  if (level == 0 && record.units)
    level = state.InternData(record.bytes, record.units, record.hashBytes, spectrumIndex);
  return level;
}

void HeadWeights(const LightDescHead& h, float w[16]) {
  const float values[16] = {h.weightDirect,         h.weightGI,         h.weightCamera,
                            h.weightCaustics,       h.weightCausticsVolume, h.weightDiffuse,
                            h.weightReflection,     h.weightTransmission,   h.weightVolume,
                            h.samplingWeight,       h.samplingWeightConst,  h.causticsImportance,
                            h.causticsImportanceVolume, 1.0f, 1.0f, 1.0f};
  std::memcpy(w, values, sizeof(values));
}

namespace {

// A compiled light over a copy of the record's `bytes` (at most 128); null
// when memory runs out.
CompiledLight* NewCompiledLight(RenderState& state, LightType type, const void* recordBytes, size_t bytes) {
  uint8_t fromPool = 0;
  void* record = state.AllocRecord(2, &fromPool);
  CompiledLight* node = state.AllocCompiledLight();
  if (!record || !node) {
    PoolFreeIfAny(record);
    PoolFreeIfAny(node);
    return nullptr;
  }
  std::memcpy(record, recordBytes, bytes);
  node->record = record;
  node->recordFromPool = fromPool;
  node->lightType = int32_t(type);
  return node;
}

}  // namespace

int32_t AddLightRecord(RenderState& state, const LightDescHead& h, LightType type, const void* recordBytes,
                       uint8_t oneSided, uint8_t preciseMediumPlacement) {
  CompiledLight* node = NewCompiledLight(state, type, recordBytes, 128);
  if (!node) return 4;
  node->visibleToCamera = h.visibleToCamera;
  node->visibleInReflections = h.visibleInReflections;
  node->visibleInRefractions = h.visibleInRefractions;
  node->preciseMediumPlacement = preciseMediumPlacement;
  node->ris = h.ris;
  node->oneSided = oneSided;
  HeadWeights(h, node->weights);
  state.AddCompiledLight(node);
  return 0;
}

namespace {

float At(const SplineCurve4& c, float t) { return CompileCurveAt(c, t); }

float Length3(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// frame x (x, y, z, w), normalised when not of zero length.
void FrameDirection(const Matrix3x4& m, float x, float y, float z, float out[3]) {
  for (int r = 0; r < 3; ++r) out[r] = m.m[r][0] * x + m.m[r][1] * y + m.m[r][2] * z;
  const float len = Length3(out);
  if (len > 0.0f)
    for (int r = 0; r < 3; ++r) out[r] /= len;
}

// The shared part of the sphere and the disc: cone, colour, frame, profile.
template <class Record, class Desc>
int32_t CompileRoundLight(RenderState& state, const Desc& d, const TransformTrack* track, float tmid, Record* r,
                          float* radiusOut) {
  const LightDescHead& h = d.head;
  r->aovIndex = h.aovIndex;
  r->projectorTexmap = h.projectorTexmap;
  r->hemisphere = h.hemisphere;
  r->emitsLight = h.emitsLight;
  r->emitsCaustics = h.emitsCaustics;

  // The origin offset folds into the track; an identity track is static.
  Matrix3x4 frame = kIdentityMatrix3x4;
  bool isStatic = true;
  if (track && track->FirstWord() != kTrackWordIdentity) isStatic = GetStaticTransform(track, &frame);

  r->radius = std::max(At(d.radius, tmid), gSettings.MinPointLightDiameter * 0.5f);
  *radiusOut = r->radius;
  r->cosOuter = ConeCosine(At(h.falloffAngle, tmid));
  r->cosInner = std::max(ConeCosine(At(h.hotspotAngle, tmid)), r->cosOuter);
  r->exponent = std::max(1.0f, At(h.directionalExponent, tmid));
  if (r->cosOuter <= kProjectorLow || r->cosOuter >= kNearOne) {
    r->projectorTexmap = -1;
    r->projectorScale = 0.0f;
  } else {
    r->projectorScale = r->cosOuter / std::sqrt(1.0f - r->cosOuter * r->cosOuter);
  }
  int32_t level = CompileEmission(state, h, tmid, r->colour, &r->spectrumIndex);
  if (r->cosInner > kTinyCosine && r->cosInner < kNearOne)
    for (float& c : r->colour) c *= 4.0f / (1.0f - r->cosInner);

  // The IES path is host data: read it only up to its field's end.
  char16_t path[kIesPathUnits + 1] = {};
  std::memcpy(path, d.iesPath, sizeof(d.iesPath));
  level = std::max(level, InternIesProfile(state, path, d.iesMode, &r->iesIndex));

  if (isStatic) {
    r->trackIndex = -1;
    for (int k = 0; k < 3; ++k) r->position[k] = frame.m[k][3];
    FrameDirection(frame, 0, 0, -1, r->axis);
    FrameDirection(frame, -1, 0, 0, r->axisX);
    FrameDirection(frame, 0, -1, 0, r->axisY);
  } else {
    level = std::max(level, InternTrack(state, track, &r->trackIndex));
    r->axis[2] = -1.0f;
  }
  return level;
}


int32_t CompileSphereLight(RenderState& state, const LightDesc& desc, const TransformTrack* track, float tmid) {
  const auto d = ReadLightDesc<LightDescSphere>(desc);
  SphereLightRecord r{};
  float radius = 0.0f;
  const int32_t level = CompileRoundLight(state, d, track, tmid, &r, &radius);
  if (level != 0) return level;
  return AddLightRecord(state, d.head, LightType::Sphere, &r, 0, uint8_t(d.head.preciseMediumPlacement && radius != 0.0f));
}

int32_t CompileDiscLight(RenderState& state, const LightDesc& desc, const TransformTrack* track, float tmid) {
  const auto d = ReadLightDesc<LightDescDisc>(desc);
  DiscLightRecord r{};
  r.twoSided = d.twoSided;
  float radius = 0.0f;
  const int32_t level = CompileRoundLight(state, d, track, tmid, &r, &radius);
  if (level != 0) return level;
  return AddLightRecord(state, d.head, LightType::Disc, &r, uint8_t(!d.twoSided),
                        uint8_t(d.head.preciseMediumPlacement && radius != 0.0f));
}

int32_t CompileVolumeLight(RenderState& state, const LightDesc& desc, const TransformTrack* track,
                           uint32_t ownerValue) {
  const auto d = ReadLightDesc<LightDescVolume>(desc);
  VolumeLightRecord r{};
  const float s = gSettings.MetricToSceneUnitsFactor != 0.0f ? 1.0f / gSettings.MetricToSceneUnitsFactor : 0.0f;
  for (int k = 0; k < 3; ++k) {
    r.boxMin[k] = d.boxMin[k];
    r.extent[k] = d.boxMax[k] - d.boxMin[k];
    r.inverseExtent[k] = r.extent[k] != 0.0f ? 1.0f / r.extent[k] : 0.0f;
  }
  r.volume = (s * r.extent[0]) * (s * r.extent[1]) * (s * r.extent[2]);
  // A flat box has no volume to sample: its inverse stays 0, not infinite.
  r.inverseVolume = r.volume > 0.0f && std::isfinite(1.0f / r.volume) ? 1.0f / r.volume : 0.0f;
  r.material = d.material;
  r.objectId = d.objectId;
  r.ownerValue = int32_t(ownerValue);
  r.emits = uint8_t(d.emits != 0);
  r.scatters = uint8_t(d.scatters != 0);
  int32_t level = InternTrack(state, track, &r.trackIndex);
  if (level > 0) return level;
  static_assert(sizeof(r) <= 128);
  CompiledLight* node = NewCompiledLight(state, LightType::Volume, &r, sizeof(r));
  if (!node) return 4;
  node->preciseMediumPlacement = 1;
  node->objectKey = uint32_t(d.objectId);
  std::fill(std::begin(node->weights), std::end(node->weights), 1.0f);
  state.AddCompiledLight(node);
  return 0;
}

void WarnUnbuiltKind(int32_t kind) {
  gVemoLog.Warning()
      ->AppendText(u"Lights: this light kind is not available yet and is left out: ")
      ->AppendInt(kind)
      ->AppendText(u"\n")
      ->End();
}

}  // namespace

int32_t CompileLight(RenderState& state, const PendingLight& pending) {
  const LightDesc& desc = pending.Description();
  const float tmid = 0.5f * (gFrame.ShutterOpen + gFrame.ShutterClose);
  int32_t level = 0;
  switch (desc.Kind) {
    case 1:
    case 2: {
      const LightTrack track = BuildLightTrack(pending, &level);
      const int32_t compiled = desc.Kind == 1 ? CompileSphereLight(state, desc, track.track, tmid)
                                              : CompileDiscLight(state, desc, track.track, tmid);
      return std::max(level, std::max(0, compiled));
    }
    case kHostKindMeshChunk:
      return std::max(0, CompileMeshChunk(state, pending));
    case kHostKindVolume: {
      if (!ReadLightDesc<LightDescVolume>(desc).material) return 2;
      const LightTrack track = BuildLightTrack(pending, &level);
      return std::max(level, std::max(0, CompileVolumeLight(state, desc, track.track, pending.objectValue)));
    }
    case 3:
      return std::max(0, CompileCylinderLight(state, pending));
    case 6:
      return std::max(0, CompileRectangleLight(state, pending));
    case 8:
      return std::max(0, CompilePolygonLight(state, pending));
    case 4:
    case 5:
    case 9:
      WarnUnbuiltKind(desc.Kind);
      return 2;
    default:
      return 2;
  }
}
