#include "VemoTracer/film/CubeLUT.h"

#include <immintrin.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/Files.h"
#include "platform/Path.h"

namespace {

// The shortest row that holds three numbers ("1 2 3") plus its separator.
constexpr int64_t kMinRowBytes = 6;
// The converted path must fit a 384-byte buffer with its terminator.
constexpr size_t kMaxPathBytes = 383;
// Characters allowed before the first line separator.
constexpr int kMaxFirstLineChars = 251;

// Buffered sequential reader over a file, with positions for going back.
class CubeStream {
 public:
  explicit CubeStream(const platform::File& file) : file_(file) {}

  // The next byte, or -1 at the end of the file or on a read error.
  int Get() {
    if (pos_ == len_ && !Fill()) return -1;
    return buf_[pos_++];
  }

  uint64_t Tell() const { return start_ + pos_; }

  void Seek(uint64_t offset) {
    if (offset >= start_ && offset <= start_ + len_) {
      pos_ = static_cast<size_t>(offset - start_);
    } else {
      start_ = offset;
      len_ = pos_ = 0;
      atEnd_ = false;
    }
  }

  // Clears the error and end states.
  void Clear() {
    failed_ = false;
    atEnd_ = false;
  }

  bool Failed() const { return failed_; }

  // Reads up to the separator (consumed, not stored) or the end of the file.
  // Returns false when nothing at all was left to read.
  bool GetLine(char sep, std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
      if (pos_ == len_ && !Fill()) return any;
      any = true;
      const uint8_t* begin = buf_ + pos_;
      const void* hit = std::memchr(begin, static_cast<unsigned char>(sep), len_ - pos_);
      if (hit != nullptr) {
        const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(hit) - begin);
        line.append(reinterpret_cast<const char*>(begin), n);
        pos_ += n + 1;
        return true;
      }
      line.append(reinterpret_cast<const char*>(begin), len_ - pos_);
      pos_ = len_;
    }
  }

 private:
  bool Fill() {
    if (failed_ || atEnd_) return false;
    start_ += len_;
    len_ = pos_ = 0;
    size_t got = 0;
    platform::Status st = file_.ReadAt(start_, buf_, sizeof(buf_), &got);
    if (!st.ok()) {
      failed_ = true;
      return false;
    }
    if (got == 0) {
      atEnd_ = true;
      return false;
    }
    len_ = got;
    return true;
  }

  const platform::File& file_;
  uint64_t start_ = 0;  // file offset of buf_[0]
  size_t len_ = 0;
  size_t pos_ = 0;
  bool failed_ = false;
  bool atEnd_ = false;
  uint8_t buf_[65536];
};

inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline void SkipBlanks(const char*& p, const char* end) {
  while (p < end && IsBlank(*p)) ++p;
}

// A decimal number ([sign] digits [. digits] [e [sign] digits]) after optional
// blanks. Infinities, NaNs, hexadecimal forms and values out of the float
// range are not readable.
bool ParseFloat(const char*& p, const char* end, float& out) {
  SkipBlanks(p, end);
  const char* s = p;
  bool negative = false;
  if (s < end && (*s == '+' || *s == '-')) {
    negative = *s == '-';
    ++s;
  }
  const char* numStart = s;
  bool digits = false;
  while (s < end && IsDigit(*s)) {
    ++s;
    digits = true;
  }
  if (s < end && *s == '.') {
    ++s;
    while (s < end && IsDigit(*s)) {
      ++s;
      digits = true;
    }
  }
  if (!digits) return false;
  if (s < end && (*s == 'e' || *s == 'E')) {
    const char* e = s + 1;
    if (e < end && (*e == '+' || *e == '-')) ++e;
    if (e < end && IsDigit(*e)) {
      while (e < end && IsDigit(*e)) ++e;
      s = e;
    }
  }
  float value = 0.0f;
  const std::from_chars_result r = std::from_chars(numStart, s, value, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != s) return false;
  out = negative ? -value : value;
  p = s;
  return true;
}

// An integer after optional blanks; values beyond the int64 range saturate.
bool ParseInteger(const char*& p, const char* end, int64_t& out) {
  SkipBlanks(p, end);
  const char* s = p;
  bool negative = false;
  if (s < end && (*s == '+' || *s == '-')) {
    negative = *s == '-';
    ++s;
  }
  if (s >= end || !IsDigit(*s)) return false;
  int64_t v = 0;
  constexpr int64_t kCap = int64_t{1} << 40;  // far beyond any valid size
  while (s < end && IsDigit(*s)) {
    if (v < kCap) v = v * 10 + (*s - '0');
    ++s;
  }
  out = negative ? -v : v;
  p = s;
  return true;
}

// Three numbers; anything after the third is ignored.
bool ParseRow(std::string_view line, CubeLUTEntry& out) {
  const char* p = line.data();
  const char* end = p + line.size();
  float r, g, b;
  if (!ParseFloat(p, end, r) || !ParseFloat(p, end, g) || !ParseFloat(p, end, b)) return false;
  out.v[0] = r;
  out.v[1] = g;
  out.v[2] = b;
  out.v[3] = 0.0f;
  return true;
}

// The next line that is neither empty nor a comment. A file written with CR LF
// and read with the line feed as separator keeps no CR at the line's end.
int32_t ReadLine(CubeStream& in, char sep, std::string& line) {
  for (;;) {
    if (!in.GetLine(sep, line)) return in.Failed() ? kCubeReadFailed : kCubeUnexpectedEnd;
    if (in.Failed()) return kCubeReadFailed;
    if (sep == '\n' && !line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    return kCubeOk;
  }
}

inline __m128 Lerp(__m128 a, __m128 b, __m128 f) {
  return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), f));
}

}  // namespace

CubeLUT::CubeLUT() {
  for (int c = 0; c < 4; ++c) {
    DomainMin[c] = 0.0f;
    DomainMax[c] = c < 3 ? 1.0f : 0.0f;
  }
  SetDerived();
}

CubeLUT::~CubeLUT() {
  FreeTables();
  PoolFreeIfAny(Title);
  Title = nullptr;
}

void CubeLUT::FreeTables() {
  PoolFreeIfAny(Table1D);
  PoolFreeIfAny(Table3D);
  Table1D = nullptr;
  Table3D = nullptr;
  Size1D = 0;
  Size3D = 0;
}

void CubeLUT::SetDerived() {
  for (int c = 0; c < 4; ++c) {
    const float span = DomainMax[c] - DomainMin[c];
    Scale[c] = span != 0.0f ? 1.0f / span : 0.0f;
    Offset[c] = DomainMin[c] * Scale[c];
  }
  const CubeLUTEntry* low = nullptr;
  const CubeLUTEntry* high = nullptr;
  if (Size3D > 0) {
    const size_t n = static_cast<size_t>(Size3D);
    MaxIndex = static_cast<float>(Size3D - 1);
    low = &Table3D[0];
    high = &Table3D[n * n * n - 1];
  } else {
    MaxIndex = static_cast<float>(Size1D - 1);
    if (Size1D > 0) {
      low = &Table1D[0];
      high = &Table1D[Size1D - 1];
    }
  }
  for (int c = 0; c < 4; ++c) {
    LowEntry[c] = low != nullptr ? low->v[c] : 0.0f;
    HighEntry[c] = high != nullptr ? high->v[c] : 0.0f;
  }
}

int32_t CubeLUT::Read(const platform::File& file) {
  Status = kCubeOk;
  PoolFreeIfAny(Title);
  Title = nullptr;
  for (int c = 0; c < 4; ++c) {
    DomainMin[c] = 0.0f;
    DomainMax[c] = c < 3 ? 1.0f : 0.0f;
  }
  FreeTables();

  platform::FileInfo info;
  const uint64_t fileSize = file.GetInfo(info).ok() ? info.size : 0;

  CubeStream in(file);

  // The line separator: LF (CR LF counts as LF) or, non-compliant, CR alone.
  char sep = '\n';
  for (int counted = 0;;) {
    const int c = in.Get();
    if (c == '\n') break;
    if (c == '\r') {
      if (in.Get() != '\n') {
        sep = '\r';
        std::fputs("INFO: This file uses non-compliant line separator \\r (0x0D)\n", stderr);
      }
      break;
    }
    if (++counted > kMaxFirstLineChars) {
      Status = kCubeNoLineSeparator;
      break;
    }
  }
  in.Seek(0);
  in.Clear();

  std::string line;
  bool seenTitle = false, seenMin = false, seenMax = false, seenSize = false;
  bool is3D = false;
  int32_t size = 0;
  // Set when the size asks for more rows than the rest of the file can hold:
  // the rows are then checked but the table is never allocated.
  bool tooLarge = false;

  while (Status == kCubeOk) {
    const uint64_t lineStart = in.Tell();
    Status = ReadLine(in, sep, line);
    if (Status != kCubeOk) break;

    const char* p = line.data();
    const char* end = p + line.size();
    SkipBlanks(p, end);
    const char* wordEnd = p;
    while (wordEnd < end && !IsBlank(*wordEnd)) ++wordEnd;
    const std::string_view word(p, static_cast<size_t>(wordEnd - p));
    p = wordEnd;

    if (word > std::string_view("+") && word < std::string_view(":")) {
      in.Seek(lineStart);
      break;
    }

    if (word == "TITLE" && !seenTitle) {
      seenTitle = true;
      SkipBlanks(p, end);
      if (p >= end || *p != '"') {
        Status = kCubeBadTitle;
        break;
      }
      ++p;
      const char* close = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
      const size_t n = static_cast<size_t>((close != nullptr ? close : end) - p);
      Title = static_cast<char*>(PoolAllocGlobal(n + 1, 0));
      if (Title != nullptr) {
        std::memcpy(Title, p, n);
        Title[n] = '\0';
      }
    } else if ((word == "DOMAIN_MIN" && !seenMin) || (word == "DOMAIN_MAX" && !seenMax)) {
      const bool isMin = word == "DOMAIN_MIN";
      (isMin ? seenMin : seenMax) = true;
      float v[3];
      if (!ParseFloat(p, end, v[0]) || !ParseFloat(p, end, v[1]) || !ParseFloat(p, end, v[2])) {
        Status = kCubeReadFailed;
        break;
      }
      float* dst = isMin ? DomainMin : DomainMax;
      dst[0] = v[0];
      dst[1] = v[1];
      dst[2] = v[2];
    } else if ((word == "LUT_1D_SIZE" || word == "LUT_3D_SIZE") && !seenSize) {
      seenSize = true;
      is3D = word == "LUT_3D_SIZE";
      int64_t n = 0;
      if (!ParseInteger(p, end, n)) {
        Status = kCubeReadFailed;
        break;
      }
      const int64_t maxSize = is3D ? kCubeMax3DSize : kCubeMax1DSize;
      if (n < 2 || n > maxSize) {
        Status = kCubeBadSize;
        break;
      }
      size = static_cast<int32_t>(n);
      const int64_t rows = is3D ? n * n * n : n;
      // Every row but the last needs its separator; the last may end the file.
      const int64_t needed = rows * kMinRowBytes - 1;
      const uint64_t pos = in.Tell();
      const int64_t available = pos < fileSize ? static_cast<int64_t>(fileSize - pos) : 0;
      if (needed > available) {
        tooLarge = true;
        continue;
      }
      const uint64_t bytes = static_cast<uint64_t>(rows) * sizeof(CubeLUTEntry);
      void* table = PoolAllocGlobal(bytes, 1);
      if (table == nullptr) {
        Status = kCubeBadSize;
        break;
      }
      if (is3D) {
        Table3D = static_cast<CubeLUTEntry*>(table);
        Size3D = size;
      } else {
        Table1D = static_cast<CubeLUTEntry*>(table);
        Size1D = size;
      }
    } else {
      Status = kCubeBadKeyword;
    }
  }

  if (Status == kCubeOk) {
    if (!seenSize) {
      Status = kCubeBadSize;
    } else if (DomainMin[0] >= DomainMax[0] || DomainMin[1] >= DomainMax[1] ||
               DomainMin[2] >= DomainMax[2]) {
      Status = kCubeBadDomain;
    }
  }

  if (Status == kCubeOk) {
    CubeLUTEntry row;
    if (tooLarge) {
      // The rows cannot all be there; read them only for the status.
      const int64_t rows = is3D ? int64_t{size} * size * size : size;
      for (int64_t k = 0; k < rows && Status == kCubeOk; ++k) {
        Status = ReadLine(in, sep, line);
        if (Status == kCubeOk && !ParseRow(line, row)) Status = kCubeBadRow;
      }
      if (Status == kCubeOk) Status = kCubeUnexpectedEnd;  // the file grew meanwhile
    } else if (Size3D > 0) {
      const size_t n = static_cast<size_t>(Size3D);
      // Red changes fastest, then green, then blue.
      for (size_t b = 0; b < n && Status == kCubeOk; ++b) {
        for (size_t g = 0; g < n && Status == kCubeOk; ++g) {
          for (size_t r = 0; r < n; ++r) {
            Status = ReadLine(in, sep, line);
            if (Status != kCubeOk) break;
            if (!ParseRow(line, Table3D[(r * n + g) * n + b])) {
              Status = kCubeBadRow;
              break;
            }
          }
        }
      }
    } else {
      for (int32_t k = 0; k < Size1D; ++k) {
        Status = ReadLine(in, sep, line);
        if (Status != kCubeOk) break;
        if (!ParseRow(line, Table1D[k])) {
          Status = kCubeBadRow;
          break;
        }
      }
    }
  }

  SetDerived();
  return Status;
}

bool CubeLUT::LoadFromPath(const char* path) {
  if (path == nullptr) return false;
  platform::File file;
  if (!file.OpenRead(platform::PathArg(path)).ok()) return false;
  Read(file);
  file.Close();
  return Status == kCubeOk;
}

bool CubeLUT::LoadFromWidePath(const char16_t* path) {
  if (path == nullptr) return false;
  const std::string converted = platform::ToSystemPath(std::u16string_view(path));
  if (converted.size() > kMaxPathBytes) return false;
  return LoadFromPath(converted.c_str());
}

float* CubeLUT::GetEntry(float* out, int r, int g, int b) const {
  const CubeLUTEntry* e = nullptr;
  if (Size3D > 0) {
    if (r >= 0 && r < Size3D && g >= 0 && g < Size3D && b >= 0 && b < Size3D) {
      const size_t n = static_cast<size_t>(Size3D);
      e = &Table3D[(static_cast<size_t>(r) * n + static_cast<size_t>(g)) * n + static_cast<size_t>(b)];
    }
  } else if (r >= 0 && r < Size1D) {
    e = &Table1D[r];
  }
  for (int c = 0; c < 4; ++c) out[c] = e != nullptr ? e->v[c] : 0.0f;
  return out;
}

float* CubeLUT::Apply(float* out, const float* in) const {
  float t[4];
  bool below[4], above[4];
  bool anyInside = false;
  for (int c = 0; c < 4; ++c) {
    t[c] = in[c] * Scale[c] - Offset[c];
    below[c] = t[c] <= 0.0f;
    above[c] = t[c] >= 1.0f;
    if (c < 3 && !below[c] && !above[c]) anyInside = true;
  }

  alignas(16) float interp[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const int maxIndex = Size3D > 0 ? Size3D - 1 : Size1D - 1;
  if (anyInside && maxIndex >= 0) {
    int i0[3], i1[3];
    float f[3];
    for (int c = 0; c < 3; ++c) {
      float u = (!below[c] && !above[c]) ? t[c] * MaxIndex : 0.0f;
      // A NaN input lands here as "inside"; keep the index on the table.
      if (!(u > 0.0f)) u = 0.0f;
      if (u > MaxIndex) u = MaxIndex;
      i0[c] = static_cast<int>(u);
      f[c] = u - static_cast<float>(i0[c]);
      i1[c] = std::min(i0[c] + 1, maxIndex);
    }
    if (Size3D > 0) {
      const size_t n = static_cast<size_t>(Size3D);
      auto at = [&](int r, int g, int b) {
        return _mm_load_ps(Table3D[(static_cast<size_t>(r) * n + static_cast<size_t>(g)) * n +
                                   static_cast<size_t>(b)]
                               .v);
      };
      const __m128 fb = _mm_set1_ps(f[2]);
      const __m128 fg = _mm_set1_ps(f[1]);
      const __m128 fr = _mm_set1_ps(f[0]);
      const __m128 c00 = Lerp(at(i0[0], i0[1], i0[2]), at(i0[0], i0[1], i1[2]), fb);
      const __m128 c01 = Lerp(at(i0[0], i1[1], i0[2]), at(i0[0], i1[1], i1[2]), fb);
      const __m128 c10 = Lerp(at(i1[0], i0[1], i0[2]), at(i1[0], i0[1], i1[2]), fb);
      const __m128 c11 = Lerp(at(i1[0], i1[1], i0[2]), at(i1[0], i1[1], i1[2]), fb);
      const __m128 c0 = Lerp(c00, c01, fg);
      const __m128 c1 = Lerp(c10, c11, fg);
      _mm_store_ps(interp, Lerp(c0, c1, fr));
    } else {
      for (int c = 0; c < 3; ++c) {
        const float a = Table1D[i0[c]].v[c];
        interp[c] = a + (Table1D[i1[c]].v[c] - a) * f[c];
      }
    }
  }

  for (int c = 0; c < 4; ++c) out[c] = below[c] ? LowEntry[c] : above[c] ? HighEntry[c] : interp[c];
  return out;
}

void CubeLUT::GetDomain(float* min, float* max) const {
  for (int c = 0; c < 4; ++c) {
    min[c] = DomainMin[c];
    max[c] = DomainMax[c];
  }
}

void CubeLUT::DestroyHandle() { delete this; }
