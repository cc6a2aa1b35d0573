#include "VemoTracer/materials/MediumRecords.h"

#include <cstring>

void MediumRecord::SetVacuum() {
  feature = nullptr;
  priority = 0;
  flags = 0;
  groupId = kNoMediumGroup;
  worldToMedium = kIdentityMatrix3x4;
  absorption = scattering = emission = anisotropy = extraSpectrum = Spectrum8::Zero();
  indexA = indexB = Spectrum8::Splat(1.0f);
  std::memset(counters, 0, sizeof(counters));
  extraScalars[0] = extraScalars[1] = 1.0f;
  std::memset(pad, 0, sizeof(pad));
}

void MediumStack::Clear() {
  count = 0;
  for (MediumRecord& h : heads) h.indexA = Spectrum8::Zero();
}

bool MediumStack::Push(const MediumRecord& record) {
  if (count < 0 || count >= kMaxMediumEntries) return false;
  headers[count] = {record.feature, record.priority, record.flags, record.groupId};
  entries[count] = record;
  ++count;
  return true;
}

bool MediumStack::Remove(const iBSDF* feature, int32_t groupId) {
  const int32_t n = count < kMaxMediumEntries ? count : kMaxMediumEntries;
  for (int32_t i = n - 1; i >= 0; --i) {
    if (headers[i].feature != feature || headers[i].groupId != groupId) continue;
    for (int32_t j = i + 1; j < n; ++j) {
      headers[j - 1] = headers[j];
      entries[j - 1] = entries[j];
    }
    count = n - 1;
    return true;
  }
  return false;
}

void MediumStack::CopyFrom(const MediumStack& other) {
  const int32_t n = other.count < 0 ? 0 : (other.count < kMaxMediumEntries ? other.count : kMaxMediumEntries);
  for (int i = 0; i < 3; ++i) heads[i] = other.heads[i];
  count = n;
  for (int32_t i = 0; i < n; ++i) {
    headers[i] = other.headers[i];
    entries[i] = other.entries[i];
  }
}

namespace {

// Replaces the merged coefficients with the entry's (or with none).
void ReplaceCoefficients(MediumRecord& m, const MediumRecord* e) {
  if (e) {
    m.absorption = e->absorption;
    m.scattering = e->scattering;
    m.emission = e->emission;
    m.anisotropy = e->anisotropy;
    m.extraSpectrum = e->extraSpectrum;
    m.extraScalars[0] = e->extraScalars[0];
    m.extraScalars[1] = e->extraScalars[1];
  } else {
    m.absorption = m.scattering = m.emission = m.anisotropy = m.extraSpectrum = Spectrum8::Zero();
    m.extraScalars[0] = m.extraScalars[1] = 1.0f;
  }
}

}  // namespace

void MergeMediumStack(const MediumStack& stack, ActiveMedia& out) {
  out.count = 0;
  MediumRecord& m = out.merged;
  m.SetVacuum();
  const int32_t n = stack.count < kMaxMediumEntries ? stack.count : kMaxMediumEntries;
  if (n <= 0) return;
  if (!stack.heads[0].indexA.IsZero()) {
    m = stack.heads[0];
    return;
  }

  bool anyFlags = false;
  int16_t winner = 0;
  for (int32_t i = 0; i < n; ++i) {
    const MediumHeader& h = stack.headers[i];
    if (h.flags == 0) continue;
    if (!anyFlags || h.priority > winner) winner = h.priority;
    anyFlags = true;
  }
  if (!anyFlags) return;

  const MediumRecord* last = nullptr;
  for (int32_t i = 0; i < n; ++i) {
    const MediumRecord& e = stack.entries[i];
    const uint16_t f = stack.headers[i].flags;
    if (f == 0 || stack.headers[i].priority != winner) continue;
    const bool exclusive = (f & kMediumExclusive) != 0;
    if ((m.flags & kMediumExclusive) && !exclusive && e.groupId != m.groupId) continue;

    if (f & kMediumRefraction) m.indexA = e.indexA;
    if (f & kMediumSecondFactors) m.indexB = e.indexB;
    if (f & kMediumCoefficients) {
      if (exclusive) {
        ReplaceCoefficients(m, &e);
        m.priority = e.priority;
        m.flags = f;
        out.count = 0;
      } else {
        if (!(f & kMediumRegion)) {
          m.absorption += e.absorption;
          m.scattering += e.scattering;
          m.emission += e.emission;
        }
        if (e.priority > m.priority) m.priority = e.priority;
        m.flags |= f;
      }
    } else if (exclusive) {
      ReplaceCoefficients(m, nullptr);
      m.priority = e.priority;
      m.flags = f;
      out.count = 0;
    }
    for (int k = 0; k < 8; ++k) m.counters[k] = uint16_t(m.counters[k] + e.counters[k]);
    m.groupId = e.groupId;
    if (f & kMediumTracked) out.entries[out.count++] = e;
    last = &e;
  }
  if (last) {
    m.feature = last->feature;
    m.groupId = last->groupId;
    m.worldToMedium = last->worldToMedium;
  }
}
