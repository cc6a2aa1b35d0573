#pragma once
// Colour look-up tables from .cube text files (TITLE, DOMAIN_MIN, DOMAIN_MAX,
// LUT_1D_SIZE or LUT_3D_SIZE, then one row of three numbers per line).
//
// Loading is single-threaded; afterwards every const operation may run on
// any number of threads at once.
#include <cstddef>
#include <cstdint>

#include "shared/memory/PoolHeapObject.h"

namespace platform {
class File;
}

// Results of CubeLUT::Read (the Status field).
enum CubeLUTStatus : int32_t {
  kCubeOk = 0,
  kCubeNotRead = 1,            // nothing read yet
  kCubeReadFailed = 10,        // the stream failed on a line or a keyword's values
  kCubeUnexpectedEnd = 12,     // end of file before a needed line
  kCubeNoLineSeparator = 13,   // no line separator within the first 251 characters
  kCubeBadKeyword = 20,        // unknown keyword, or one given twice
  kCubeBadTitle = 21,          // TITLE not followed by a double quote
  kCubeBadDomain = 22,         // DOMAIN_MIN not below DOMAIN_MAX
  kCubeBadSize = 23,           // size missing or out of range (or not allocatable)
  kCubeBadRow = 24,            // a row without three readable numbers
};

inline constexpr int32_t kCubeMax1DSize = 65536;
inline constexpr int32_t kCubeMax3DSize = 256;

// One table entry: red, green, blue and a fourth lane that is 0 for rows read
// from a file.
struct alignas(16) CubeLUTEntry {
  float v[4];
};

class ICubeLUT {
 public:
  virtual ~ICubeLUT() = default;
  // The path goes to the system as UTF-8 with "/" separators; a path longer
  // than 383 bytes after conversion is refused.
  virtual bool LoadFromWidePath(const char16_t* path) = 0;
  // True exactly when the file opened and was read completely. A file that
  // does not open leaves the object as it was.
  virtual bool LoadFromPath(const char* path) = 0;
  virtual int Get1DSize() const = 0;
  virtual int Get3DSize() const = 0;
  // out: four floats. 3-D: entry [r][g][b]; 1-D: entry r (g, b ignored);
  // zeros for an index out of range. Returns out.
  virtual float* GetEntry(float* out, int r, int g, int b) const = 0;
  // out, in: four floats each. Returns out.
  virtual float* Apply(float* out, const float* in) const = 0;
  // min, max: four floats each (fourth lane 0).
  virtual void GetDomain(float* min, float* max) const = 0;
  virtual void DestroyHandle() = 0;
};

class CubeLUT final : public ICubeLUT, public PoolHeapObject {
 public:
  CubeLUT();
  ~CubeLUT() override;
  CubeLUT(const CubeLUT&) = delete;
  CubeLUT& operator=(const CubeLUT&) = delete;

  bool LoadFromWidePath(const char16_t* path) override;
  bool LoadFromPath(const char* path) override;
  int Get1DSize() const override { return Size1D; }
  int Get3DSize() const override { return Size3D; }
  float* GetEntry(float* out, int r, int g, int b) const override;
  float* Apply(float* out, const float* in) const override;
  void GetDomain(float* min, float* max) const override;
  void DestroyHandle() override;

  // Reads the whole table from an open file and returns the new Status.
  int32_t Read(const platform::File& file);

  int32_t GetStatus() const { return Status; }
  // The file's title, NUL-terminated; empty when there is none.
  const char* GetTitle() const { return Title != nullptr ? Title : ""; }

 private:
  void FreeTables();
  void SetDerived();

  alignas(16) float DomainMin[4];
  alignas(16) float DomainMax[4];
  alignas(16) float LowEntry[4];
  alignas(16) float HighEntry[4];
  alignas(16) float Scale[4];
  alignas(16) float Offset[4];
  float MaxIndex = -1.0f;
  CubeLUTEntry* Table1D = nullptr;  // Size1D entries
  int32_t Size1D = 0;
  CubeLUTEntry* Table3D = nullptr;  // Size3D^3 entries, [red][green][blue]
  int32_t Size3D = 0;
  int32_t Status = kCubeNotRead;
  char* Title = nullptr;  // pool buffer, NUL-terminated
};
