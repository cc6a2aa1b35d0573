#include "VemoTracer/materials/MaterialLib.h"

#include <algorithm>
#include <cstring>

#include "shared/memory/Pool.h"

TracerMaterialLibrary* gMaterialLibrary = nullptr;

void* iBSDF::GetEmitterRecord(void* out) const {
  std::memset(out, 0, 32);
  return out;
}

void iBSDF::QueryMedium(const MediaContext&, MediumQueryCode, MediumSample& out) const { out.SetEmpty(); }

bool iBSDF::TestShadowPass(MediumCrossing&) const { return false; }

TracerMaterialLibrary::TracerMaterialLibrary() { gMaterialLibrary = this; }

TracerMaterialLibrary::~TracerMaterialLibrary() {
  Clear();
  if (gMaterialLibrary == this) gMaterialLibrary = nullptr;
}

const iBSDF* TracerMaterialLibrary::GetMaterial(int32_t id) const {
  const Slot* begin = slots_;
  const Slot* end = slots_ + count_;
  const Slot* s = std::lower_bound(begin, end, id, [](const Slot& a, int32_t v) { return a.id < v; });
  return (s != end && s->id == id) ? s->feature : &default_;
}

bool TracerMaterialLibrary::SetFeature(int32_t id, iBSDF* feature) {
  Slot* end = slots_ + count_;
  Slot* s = std::lower_bound(slots_, end, id, [](const Slot& a, int32_t v) { return a.id < v; });
  if (s != end && s->id == id) {
    delete s->feature;
    s->feature = feature;
    return true;
  }
  if (count_ == capacity_) {
    const uint32_t grown = capacity_ ? capacity_ * 2 : 16;
    auto* more = static_cast<Slot*>(PoolReallocGlobal(slots_, uint64_t{grown} * sizeof(Slot)));
    if (!more) {
      delete feature;
      return false;
    }
    s = more + (s - slots_);
    slots_ = more;
    capacity_ = grown;
    end = slots_ + count_;
  }
  std::memmove(s + 1, s, size_t(end - s) * sizeof(Slot));
  *s = {id, feature};
  ++count_;
  return true;
}

void TracerMaterialLibrary::Clear() {
  for (uint32_t i = 0; i < count_; ++i) delete slots_[i].feature;
  PoolFreeIfAny(slots_);
  slots_ = nullptr;
  count_ = capacity_ = 0;
}
