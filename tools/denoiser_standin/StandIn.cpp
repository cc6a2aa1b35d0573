// A small library with the denoiser's C entry points, for the tests: it keeps
// the objects and parameters it is given, reads its images only when a filter
// runs, and either copies the colour image or blurs it a little.
#include "StandIn.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#define STANDIN_API extern "C" __attribute__((visibility("default")))

namespace {

struct Device {
  int refs;
  bool committed;
};

struct Buffer {
  int refs;
  Device* device;
  size_t size;
  unsigned char* data;
};

struct Image {
  Buffer* buffer;
  int format;
  size_t width, height, offset, pixelStride, rowStride;
};

enum { kColor, kOutput, kAlbedo, kNormal, kImageSlots };
constexpr const char* kImageNames[kImageSlots] = {"color", "output", "albedo", "normal"};
constexpr int kFloat3 = 3;
constexpr size_t kFloat3Bytes = 12;

struct Filter {
  int refs;
  Device* device;
  Image images[kImageSlots];
  bool committed;
};

int gMode = kStandinIdentity;
int gFailBuffer = 0;
StandinReport gReport;

void ResetReport() {
  const StandinReport keep = gReport;
  std::memset(&gReport, 0, sizeof gReport);
  gReport.LiveDevices = keep.LiveDevices;
  gReport.LiveFilters = keep.LiveFilters;
  gReport.LiveBuffers = keep.LiveBuffers;
  gReport.DeviceType = -1;
  gReport.NumThreads = -1;
  gReport.Hdr = -1;
  gReport.Quality = -1;
}

struct ReportInit {
  ReportInit() { ResetReport(); }
} gReportInit;

void DropDevice(Device* d) {
  if (d && --d->refs == 0) {
    delete d;
    --gReport.LiveDevices;
  }
}

void DropBuffer(Buffer* b) {
  if (b && --b->refs == 0) {
    DropDevice(b->device);
    std::free(b->data);
    delete b;
    --gReport.LiveBuffers;
  }
}

void DropFilter(Filter* f) {
  if (f && --f->refs == 0) {
    for (Image& image : f->images) DropBuffer(image.buffer);
    DropDevice(f->device);
    delete f;
    --gReport.LiveFilters;
  }
}

int SlotOf(const char* name) {
  if (!name) return -1;
  for (int i = 0; i < kImageSlots; ++i)
    if (std::strcmp(name, kImageNames[i]) == 0) return i;
  return -1;
}

// Strides of 0 mean packed pixels and rows.
size_t PixelStride(const Image& im) { return im.pixelStride ? im.pixelStride : kFloat3Bytes; }
size_t RowStride(const Image& im) { return im.rowStride ? im.rowStride : im.width * PixelStride(im); }

bool ImageFits(const Image& im, size_t width, size_t height) {
  if (!im.buffer || im.format != kFloat3 || im.width != width || im.height != height) return false;
  if (width == 0 || height == 0) return false;
  const size_t last = im.offset + (height - 1) * RowStride(im) + (width - 1) * PixelStride(im) + kFloat3Bytes;
  return last <= im.buffer->size;
}

void ReadImage(const Image& im, std::vector<float>& out) {
  out.resize(im.width * im.height * 3);
  for (size_t y = 0; y < im.height; ++y)
    for (size_t x = 0; x < im.width; ++x)
      std::memcpy(&out[(y * im.width + x) * 3], im.buffer->data + im.offset + y * RowStride(im) + x * PixelStride(im),
                  kFloat3Bytes);
}

double Sum(const std::vector<float>& v) {
  double s = 0;
  for (float f : v) s += f;
  return s;
}

float Distance2(const float* a, const float* b) {
  const float d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
  return d0 * d0 + d1 * d1 + d2 * d2;
}

void Blur(size_t w, size_t h, const std::vector<float>& color, const std::vector<float>* albedo,
          const std::vector<float>* normal, std::vector<float>& out) {
  out.assign(color.size(), 0.0f);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      const size_t c = (y * w + x) * 3;
      float sum[3] = {0, 0, 0};
      float weights = 0;
      for (size_t ny = y ? y - 1 : 0; ny <= y + 1 && ny < h; ++ny) {
        for (size_t nx = x ? x - 1 : 0; nx <= x + 1 && nx < w; ++nx) {
          const size_t n = (ny * w + nx) * 3;
          float wgt = 1.0f;
          if (albedo) wgt *= std::exp(-Distance2(&(*albedo)[c], &(*albedo)[n]) / 0.02f);
          if (normal) wgt *= std::exp(-Distance2(&(*normal)[c], &(*normal)[n]) / 0.05f);
          for (int k = 0; k < 3; ++k) sum[k] += wgt * color[n + k];
          weights += wgt;
        }
      }
      for (int k = 0; k < 3; ++k) out[c + k] = sum[k] / weights;
    }
  }
}

}  // namespace

STANDIN_API void standinReset() {
  gMode = kStandinIdentity;
  gFailBuffer = 0;
  ResetReport();
}

STANDIN_API void standinSetMode(int mode) { gMode = mode; }
STANDIN_API void standinFailBuffer(int n) { gFailBuffer = n; }
STANDIN_API void standinGetReport(StandinReport* out) {
  if (out) *out = gReport;
}

STANDIN_API void* oidnNewDevice(int type) {
  ++gReport.DevicesMade;
  gReport.DeviceType = type;
  if (gMode == kStandinFailDevice) return nullptr;
  Device* d = new (std::nothrow) Device{1, false};
  if (d) ++gReport.LiveDevices;
  return d;
}

STANDIN_API void oidnReleaseDevice(void* device) { DropDevice(static_cast<Device*>(device)); }

STANDIN_API void oidnSetDeviceBool(void* device, const char*, bool) {
  if (!device) ++gReport.Errors;
}

STANDIN_API void oidnSetDeviceInt(void* device, const char* name, int value) {
  if (!device || !name) {
    ++gReport.Errors;
    return;
  }
  if (std::strcmp(name, "numThreads") == 0) gReport.NumThreads = value;
}

STANDIN_API void oidnCommitDevice(void* device) {
  if (!device) {
    ++gReport.Errors;
    return;
  }
  static_cast<Device*>(device)->committed = true;
}

STANDIN_API void* oidnNewBuffer(void* device, size_t byteSize) {
  Device* d = static_cast<Device*>(device);
  if (!d || !d->committed) {
    ++gReport.Errors;
    return nullptr;
  }
  if (gFailBuffer > 0 && --gFailBuffer == 0) return nullptr;
  Buffer* b = new (std::nothrow) Buffer{1, d, byteSize, static_cast<unsigned char*>(std::calloc(byteSize ? byteSize : 1, 1))};
  if (!b) return nullptr;
  if (!b->data) {
    delete b;
    return nullptr;
  }
  ++d->refs;
  ++gReport.LiveBuffers;
  return b;
}

STANDIN_API void* oidnGetBufferData(void* buffer) {
  return buffer ? static_cast<Buffer*>(buffer)->data : nullptr;
}

STANDIN_API void oidnReleaseBuffer(void* buffer) { DropBuffer(static_cast<Buffer*>(buffer)); }

STANDIN_API void* oidnNewFilter(void* device, const char* type) {
  Device* d = static_cast<Device*>(device);
  std::memset(gReport.FilterType, 0, sizeof gReport.FilterType);
  if (type) std::strncpy(gReport.FilterType, type, sizeof gReport.FilterType - 1);
  if (!d || !d->committed) {
    ++gReport.Errors;
    return nullptr;
  }
  if (gMode == kStandinFailFilter) return nullptr;
  Filter* f = new (std::nothrow) Filter{};
  if (!f) return nullptr;
  f->refs = 1;
  f->device = d;
  ++d->refs;
  ++gReport.LiveFilters;
  return f;
}

STANDIN_API void oidnReleaseFilter(void* filter) { DropFilter(static_cast<Filter*>(filter)); }

STANDIN_API void oidnSetFilterImage(void* filter, const char* name, void* buffer, int format, size_t width,
                                    size_t height, size_t byteOffset, size_t pixelByteStride, size_t rowByteStride) {
  Filter* f = static_cast<Filter*>(filter);
  const int slot = SlotOf(name);
  Buffer* b = static_cast<Buffer*>(buffer);
  if (!f || slot < 0 || !b) {
    ++gReport.Errors;
    return;
  }
  ++b->refs;
  DropBuffer(f->images[slot].buffer);
  f->images[slot] = Image{b, format, width, height, byteOffset, pixelByteStride, rowByteStride};
  f->committed = false;
}

STANDIN_API void oidnSetFilterBool(void* filter, const char* name, bool value) {
  if (!filter || !name) {
    ++gReport.Errors;
    return;
  }
  if (std::strcmp(name, "hdr") == 0) gReport.Hdr = value ? 1 : 0;
  static_cast<Filter*>(filter)->committed = false;
}

STANDIN_API void oidnSetFilterInt(void* filter, const char* name, int value) {
  if (!filter || !name) {
    ++gReport.Errors;
    return;
  }
  if (std::strcmp(name, "quality") == 0) gReport.Quality = value;
  static_cast<Filter*>(filter)->committed = false;
}

STANDIN_API void oidnCommitFilter(void* filter) {
  Filter* f = static_cast<Filter*>(filter);
  if (!f) {
    ++gReport.Errors;
    return;
  }
  f->committed = true;
  gReport.ImagesSet = 0;
  for (int i = 0; i < kImageSlots; ++i)
    if (f->images[i].buffer) gReport.ImagesSet |= 1u << i;
}

namespace {

[[maybe_unused]] void Execute(void* filter) {
  Filter* f = static_cast<Filter*>(filter);
  if (!f || !f->committed) {
    ++gReport.Errors;
    return;
  }
  ++gReport.ExecuteCount;
  const Image& color = f->images[kColor];
  const Image& output = f->images[kOutput];
  const size_t w = color.width, h = color.height;
  if (!ImageFits(color, w, h) || !ImageFits(output, w, h)) {
    ++gReport.Errors;
    return;
  }
  const bool hasAlbedo = f->images[kAlbedo].buffer != nullptr;
  const bool hasNormal = f->images[kNormal].buffer != nullptr;
  if ((hasAlbedo && !ImageFits(f->images[kAlbedo], w, h)) || (hasNormal && !ImageFits(f->images[kNormal], w, h))) {
    ++gReport.Errors;
    return;
  }
  std::vector<float> in, albedo, normal, out;
  ReadImage(color, in);
  if (hasAlbedo) ReadImage(f->images[kAlbedo], albedo);
  if (hasNormal) ReadImage(f->images[kNormal], normal);
  gReport.AlbedoSum = Sum(albedo);
  gReport.NormalSum = Sum(normal);
  if (gMode == kStandinBlur) {
    Blur(w, h, in, hasAlbedo ? &albedo : nullptr, hasNormal ? &normal : nullptr, out);
  } else {
    out.swap(in);
  }
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x)
      std::memcpy(output.buffer->data + output.offset + y * RowStride(output) + x * PixelStride(output),
                  &out[(y * w + x) * 3], kFloat3Bytes);
}

}  // namespace

// The second build leaves this one out, to stand for an incomplete library.
#ifndef STANDIN_OMIT_EXECUTE
STANDIN_API void oidnExecuteFilter(void* filter) { Execute(filter); }
#endif
