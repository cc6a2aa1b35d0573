#include "shared/bridge/VMSC_Load.h"

#include <cstring>
#include <new>

namespace VMSC_Load {
namespace {

constexpr std::align_val_t kArrayAlign{64};

// The transform-sample header: the element count in its first 8 bytes, the
// rest padding so that the records stay 64-byte aligned.
constexpr uint64_t kSampleHeaderBytes = 64;

void* AlignedAlloc(uint64_t bytes) { return ::operator new(bytes, kArrayAlign, std::nothrow); }

void AlignedFree(void* block) {
  if (block) ::operator delete(block, kArrayAlign);
}

template <class Slice>
void FreeArray(Slice& slice, auto*& array) {
  if (array) slice.Free(array);
  array = nullptr;
}

// Unlinks each successor before releasing it, so that no release recurses
// down the chain.
template <class Mesh>
void ReleaseSuccessors(Mesh& mesh) {
  while (mesh.next) {
    Mesh* successor = mesh.next;
    mesh.next = successor->next;
    successor->next = nullptr;
    successor->Release();
  }
}

template <class Slice>
void ReleaseSlices(Slice*& head) {
  while (head) {
    Slice* successor = head->next;
    head->Release();
    head = successor;
  }
}

template <class Mesh>
int32_t FreeMeshSamples(Mesh& mesh) {
  FreeTransformSamples(mesh.transformSamples);
  mesh.transformSamples = nullptr;
  mesh.numTransformSamples = 0;
  return 0;
}

template <class Mesh>
TrackOpRecord* AdoptSamples(Mesh& mesh, TrackOpRecord* samples) {
  if (samples != mesh.transformSamples) FreeTransformSamples(mesh.transformSamples);
  mesh.transformSamples = samples;
  mesh.numTransformSamples = TransformSampleCount(samples);
  return samples;
}

template <class T>
T ReadAt(const uint8_t* bytes, uint64_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Transform samples

TrackOpRecord* AllocateTransformSamples(uint32_t count) {
  if (count == 0) return nullptr;
  const uint64_t bytes = kSampleHeaderBytes + uint64_t{count} * sizeof(TrackOpRecord);
  auto* block = static_cast<uint8_t*>(AlignedAlloc(bytes));
  if (!block) return nullptr;
  std::memset(block, 0, kSampleHeaderBytes);
  const uint64_t header = count;
  std::memcpy(block, &header, sizeof(header));
  auto* samples = reinterpret_cast<TrackOpRecord*>(block + kSampleHeaderBytes);
  for (uint32_t i = 0; i < count; ++i) new (&samples[i]) TrackOpRecord(DefaultTrackOpRecord());
  return samples;
}

void FreeTransformSamples(TrackOpRecord* samples) {
  if (!samples) return;
  AlignedFree(reinterpret_cast<uint8_t*>(samples) - kSampleHeaderBytes);
}

uint32_t TransformSampleCount(const TrackOpRecord* samples) {
  if (!samples) return 0;
  return static_cast<uint32_t>(
      ReadAt<uint64_t>(reinterpret_cast<const uint8_t*>(samples) - kSampleHeaderBytes, 0));
}

// ---------------------------------------------------------------------------
// Meshes

void TriangleMesh::Release() { delete this; }

TriangleMesh::~TriangleMesh() {
  ReleaseSuccessors<bridgeTriangleMesh>(*this);
  FreeMeshSamples(*this);
  if (staticSlice) staticSlice->Release();
  staticSlice = nullptr;
  ReleaseSlices(timeSlices);
}

int32_t TriangleMesh::FreeArrays() { return FreeMeshSamples(*this); }

TrackOpRecord* TriangleMesh::AdoptTransformSamples(TrackOpRecord* samples) {
  return AdoptSamples(*this, samples);
}

void FurMesh::Release() { delete this; }

FurMesh::~FurMesh() {
  ReleaseSuccessors<bridgeFurMesh>(*this);
  FreeMeshSamples(*this);
  ReleaseSlices(timeSlices);
}

int32_t FurMesh::FreeArrays() { return FreeMeshSamples(*this); }

TrackOpRecord* FurMesh::AdoptTransformSamples(TrackOpRecord* samples) {
  return AdoptSamples(*this, samples);
}

void SprMesh::Release() { delete this; }

SprMesh::~SprMesh() {
  ReleaseSuccessors<bridgeSprMesh>(*this);
  FreeMeshSamples(*this);
  ReleaseSlices(timeSlices);
}

int32_t SprMesh::FreeArrays() { return FreeMeshSamples(*this); }

TrackOpRecord* SprMesh::AdoptTransformSamples(TrackOpRecord* samples) {
  return AdoptSamples(*this, samples);
}

// ---------------------------------------------------------------------------
// Slices

void* StaticSliceT::Allocate(uint64_t bytes) { return AlignedAlloc(bytes); }
void StaticSliceT::Free(void* block) { AlignedFree(block); }
void StaticSliceT::Release() { delete this; }

int32_t StaticSliceT::FreeArrays() {
  FreeArray(*this, triVertices);
  FreeArray(*this, triCorners);
  FreeArray(*this, edgeCreases);
  FreeArray(*this, vertexCreases);
  FreeArray(*this, triangleBits);
  FreeArray(*this, smoothingGroups);
  FreeArray(*this, edgeVisibility);
  return 0;
}

StaticSliceT::~StaticSliceT() { FreeArrays(); }

void* TimeSliceT::Allocate(uint64_t bytes) { return AlignedAlloc(bytes); }
void TimeSliceT::Free(void* block) { AlignedFree(block); }
void TimeSliceT::Release() { delete this; }

int32_t TimeSliceT::FreeArrays() {
  FreeArray(*this, positions);
  FreeArray(*this, corners);
  FreeArray(*this, scratch);
  return 0;
}

TimeSliceT::~TimeSliceT() { FreeArrays(); }

void* TimeSliceF::Allocate(uint64_t bytes) { return AlignedAlloc(bytes); }
void TimeSliceF::Free(void* block) { AlignedFree(block); }
void TimeSliceF::Release() { delete this; }

int32_t TimeSliceF::FreeArrays() {
  FreeArray(*this, segments);
  return 0;
}

TimeSliceF::~TimeSliceF() { FreeArrays(); }

void* TimeSliceS::Allocate(uint64_t bytes, uint64_t* byteCount) {
  void* block = AlignedAlloc(bytes);
  if (byteCount) *byteCount = block ? bytes : 0;
  return block;
}

void TimeSliceS::Free(void* block) { AlignedFree(block); }
void TimeSliceS::Release() { delete this; }

int32_t TimeSliceS::FreeArrays() {
  FreeArray(*this, particles);
  particleBytes = 0;
  return 0;
}

TimeSliceS::~TimeSliceS() { FreeArrays(); }

// ---------------------------------------------------------------------------
// Volume cache

uint8_t* PhxData::AllocatePayload(uint64_t bytes) {
  return static_cast<uint8_t*>(::operator new[](bytes, kArrayAlign, std::nothrow));
}

void PhxData::FreePayload(uint8_t* payload) {
  if (payload) ::operator delete[](payload, kArrayAlign);
}

PhxData::PhxData(uint8_t* payload, uint64_t payloadBytes) {
  if (payload && payloadBytes < kHeaderBytes) {
    FreePayload(payload);
    payload = nullptr;
  }
  payload_ = payload;
  if (!payload_) return;

  // Bytes of one channel; a negative or overflowing grid has no channels.
  uint64_t channelBytes = sizeof(float);
  bool gridValid = true;
  for (int axis = 0; axis < 3; ++axis) {
    const int32_t n = ReadAt<int32_t>(payload_, 4 + 4 * axis);
    if (n < 0 || __builtin_mul_overflow(channelBytes, static_cast<uint64_t>(n), &channelBytes))
      gridValid = false;
  }
  if (!gridValid) return;

  const uint64_t dataBytes = payloadBytes - kHeaderBytes;
  for (int c = 0; c < kPhxChannelCount; ++c) {
    const uint64_t offset = ReadAt<uint64_t>(payload_, 72 + 8 * c);
    if (offset == ~uint64_t{0}) continue;
    if (offset % sizeof(float) != 0 || offset >= dataBytes) continue;
    if (channelBytes > dataBytes - offset) continue;
    channels_[c] = reinterpret_cast<const float*>(payload_ + kHeaderBytes + offset);
  }
}

PhxData::~PhxData() { FreePayload(payload_); }

const float* PhxData::GetChannel(int32_t channel, int32_t /*index*/) const {
  if (channel < 0 || channel >= kPhxChannelCount) return nullptr;
  return channels_[channel];
}

int32_t PhxData::HasChannel(int32_t channel) const { return GetChannel(channel, 0) ? 1 : 0; }

void PhxData::GetGridInfo(int32_t resolution[3]) const {
  if (payload_)
    std::memcpy(resolution, payload_ + 4, 3 * sizeof(int32_t));
  else
    std::memset(resolution, 0, 3 * sizeof(int32_t));
}

void PhxData::GetTransform(float transform[12]) const {
  if (payload_)
    std::memcpy(transform, payload_ + 16, 12 * sizeof(float));
  else
    std::memset(transform, 0, 12 * sizeof(float));
}

int32_t PhxData::Reserved1() { return 0; }
int32_t PhxData::Reserved2() { return 0; }
int32_t PhxData::Reserved3() { return 0; }

void PhxData::Release() { delete this; }

}  // namespace VMSC_Load
