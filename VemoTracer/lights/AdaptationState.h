#pragma once
// The adaptation state: the three cell tables that the tracing kernels fill
// during the training passes (emitter cells, path cells, volume-path cells),
// their fill counts, and the phase test that tells the scheduler when a
// training phase ends.
//
// Tables are committed virtual memory, zero-filled; an entry with key 0 is an
// empty slot. The entry layout and the insertion protocol live with the
// writers (render/AdaptationCells.h); this layer only sizes, clears and
// counts.
#include <atomic>
#include <cstdint>

#include "VemoTracer/core/MathTypes.h"

class RenderState;
struct AdaptationCellEntry;

inline constexpr uint64_t kAdaptationCellBytes = 32;

enum class AdaptationTable : uint32_t { Emitter = 0, Path = 1, VolumePath = 2 };
inline constexpr uint32_t kAdaptationTableCount = 3;

// Table capacities (entries). The emitter table holds about 4,096 home slots
// per light, within [2^16, 2^21] (2 MiB to 64 MiB). The path table is fixed
// at 2^20 (32 MiB); the volume-path table at 2^21 (64 MiB), because every
// medium segment stores 17 or 65 cells against one per surface vertex.
inline constexpr uint64_t kEmitterSlotsPerLight = 4096;
inline constexpr uint64_t kMinEmitterCapacity = uint64_t{1} << 16;
inline constexpr uint64_t kMaxEmitterCapacity = uint64_t{1} << 21;
inline constexpr uint64_t kPathCapacity = uint64_t{1} << 20;
inline constexpr uint64_t kVolumePathCapacity = uint64_t{1} << 21;

uint64_t EmitterTableCapacity(uint32_t lightCount);

// Cells a thread stored into empty slots during a pass, per table; the
// workspace keeps one and hands it to AddPassCounts at the end of the pass.
struct AdaptationCounts {
  int64_t added[kAdaptationTableCount];
};

struct AdaptationCellTable {
  AdaptationCellEntry* entries;  // null: the table takes no insertions
  uint64_t capacity;             // a power of two >= 2 while entries is set, else 0
};

// A cell of the directional distribution the path guide reads.
struct AdaptationGuideCell {
  uint16_t coefficients[49];  // half floats
  uint16_t pad;
  float total;
};

class AdaptationState {
 public:
  AdaptationState() = default;
  ~AdaptationState() { Release(); }
  AdaptationState(const AdaptationState&) = delete;
  AdaptationState& operator=(const AdaptationState&) = delete;

  // Makes the requested tables ready and empty (cleared in place when the
  // size is unchanged) and releases the others; clears the fill counters,
  // the statistics and the pass count. A table that cannot be allocated
  // stays null and the result is kLevelOutOfMemory; the others are still
  // made. Runs between passes only.
  int32_t Prepare(bool emitters, bool paths, bool volumePaths, uint32_t lightCount);
  // Releases every table.
  void Release();

  AdaptationCellTable Table(AdaptationTable which) const { return tables_[Index(which)]; }

  // Cooperative training steps of every render thread. No cells are built:
  // the emitter step succeeds at once and the path step does nothing.
  bool RunEmitterPhase() { return true; }
  void RunPathPhase(bool /*volumes*/) {}

  // A thread's cells of the pass, added to the fill counters and to the
  // statistics. Safe from every render thread at once.
  void AddPassCounts(const AdaptationCounts& counts);
  // The scheduler counts every finished pass once.
  void NotePass() { passes_.fetch_add(1, std::memory_order_relaxed); }

  // Cells stored since the fill counters were last cleared (the display job
  // clears them every pass).
  uint64_t PhaseFill(AdaptationTable which) const {
    return phaseFill_[Index(which)].load(std::memory_order_relaxed);
  }
  void ClearPhaseFill();
  // Cells stored since the last Prepare. A success always fills an empty
  // slot and no slot empties before the next Prepare, so this is also the
  // number of occupied slots.
  uint64_t Statistic(AdaptationTable which) const {
    return statistics_[Index(which)].load(std::memory_order_relaxed);
  }
  uint32_t PassesSincePrepare() const { return passes_.load(std::memory_order_relaxed); }

  // Writes the smallest fill ratio of the allocated tables (0 when none is
  // allocated) and answers true once max(passBudget, 1) passes were counted
  // since the last Prepare. The answer depends on the passes alone, so a
  // training phase ends even when a table never fills or failed to allocate.
  bool IsPhaseDue(float* fillRatio, int passBudget) const;

  // Copied into every workspace at the start of a pass; non-zero lets light
  // selection consult the emitter cells. Written between passes only.
  uint8_t lightSwitch = 0;

 private:
  static constexpr uint32_t Index(AdaptationTable which) { return static_cast<uint32_t>(which); }

  AdaptationCellTable tables_[kAdaptationTableCount] = {};
  std::atomic<uint64_t> phaseFill_[kAdaptationTableCount] = {};
  std::atomic<uint64_t> statistics_[kAdaptationTableCount] = {};
  std::atomic<uint32_t> passes_{0};
};

// Built at library start-up, released at unload.
extern AdaptationState* gAdaptationState;

// The phase test on gAdaptationState; without a state a phase is due at once
// and the ratio is 0.
bool IsAdaptationPhaseDue(float* fillRatio, int passBudget);

// Start of a training phase over the lights of `lights`. The light entries
// hold no adaptation counters, so this is the state's Prepare with the light
// count.
int32_t PrepareAdaptation(const RenderState& lights, AdaptationState& state, bool emitters, bool paths,
                          bool volumePaths);

// Recomputes the light-selection weights after a training phase. With no
// emitter cells built the power-based weights stand, so nothing changes.
inline void UpdateLightWeights(RenderState& /*lights*/, int32_t /*phase*/) {}

// The cell of the directional distribution at the position; null where there
// is none. No cells are built, so there is none anywhere.
inline const AdaptationGuideCell* FindAdaptationCell(const AdaptationState& /*state*/, const Float4& /*position*/) {
  return nullptr;
}
