#pragma once
// The base of the core's texture maps, as far as the camera needs one: a
// reference count and the evaluation at a shading context. Evaluate is
// called from every render thread at once, each with its own context.
#include <atomic>
#include <cstdint>

struct ShadingContext;

class iTexmap {
 public:
  iTexmap() = default;
  iTexmap(const iTexmap&) = delete;
  iTexmap& operator=(const iTexmap&) = delete;

  void Retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Deletes the map when the last reference goes.
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t References() const { return refs_.load(std::memory_order_relaxed); }

  // Eight floats at the context's texture coordinates, colour in the first
  // four. Returns out.
  virtual float* Evaluate(float* out, const ShadingContext& context) const = 0;
  // The map's flag word (0x8: a colour value, 0x20000: a normal map).
  virtual int32_t GetFlags() const { return 0; }
  // Holders of child maps take `replacement` where they held `old`.
  virtual void ReplaceChild(iTexmap* /*old*/, iTexmap* /*replacement*/) {}
  // 0 resolved, 2 a reference to the scene could not be resolved.
  virtual int32_t ResolveSceneReferences() { return 0; }

 protected:
  virtual ~iTexmap() = default;

 private:
  std::atomic<int32_t> refs_{1};
};
