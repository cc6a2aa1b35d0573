// Scene file export and import of a large triangle mesh: a height-field grid
// of 10M triangles with three corners each (as hosts hand them over), one
// time slice and two UVW channels. Export is WriteTriangleMeshChunk plus
// Finish into a temporary file; import is ReadTriangleMeshChunk from it.
// Throughput counts the uncompressed payload bytes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "VemoTracer/scene/SceneFileWriter.h"
#include "platform/Utf.h"
#include "shared/bridge/VMSC_Load.h"
#include "shared/scenefile/SceneFile.h"

namespace {

constexpr int64_t kColumns = 2500, kRows = 2000;  // 5M quads, 10M triangles
constexpr int64_t kTriangles = 2 * kColumns * kRows;
constexpr int64_t kVertices = (kColumns + 1) * (kRows + 1);
constexpr int64_t kCorners = 3 * kTriangles;
constexpr int32_t kUvwChannels = 2;

// Payload bytes of the grid's chunk: header, static block with both index
// arrays and smoothing groups, one time block.
constexpr uint64_t kPayloadBytes = 404 + (88 + (12 + 16 + 4) * uint64_t(kTriangles)) +
                                   (40 + 12 * uint64_t(kVertices) + uint64_t(kCorners) * (12 + 16 * kUvwChannels));

struct ReleaseMesh {
  void operator()(VMSC_Load::TriangleMesh* m) const {
    if (m) m->Release();
  }
};
using OwnedMesh = std::unique_ptr<VMSC_Load::TriangleMesh, ReleaseMesh>;

OwnedMesh MakeGrid() {
  OwnedMesh mesh(new VMSC_Load::TriangleMesh);
  platform::CopyUtf16(mesh->name, u"Terrain");
  auto* st = new VMSC_Load::StaticSliceT;
  mesh->staticSlice = st;
  st->numVertices = int32_t(kVertices);
  st->numTriangles = int32_t(kTriangles);
  st->numCorners = int32_t(kCorners);
  st->numUVWChannels = kUvwChannels;
  st->triVertices = static_cast<int32_t*>(st->Allocate(12 * uint64_t(kTriangles)));
  st->triCorners = static_cast<int32_t*>(st->Allocate(16 * uint64_t(kTriangles)));
  st->smoothingGroups = static_cast<uint32_t*>(st->Allocate(4 * uint64_t(kTriangles)));
  auto* slice = new VMSC_Load::TimeSliceT;
  mesh->timeSlices = slice;
  slice->positions = static_cast<float*>(slice->Allocate(16 * uint64_t(kVertices)));
  slice->corners = static_cast<CornerRecord*>(slice->Allocate(sizeof(CornerRecord) * uint64_t(kCorners)));

  const float du = 1.0f / float(kColumns), dv = 1.0f / float(kRows);
  for (int64_t y = 0; y <= kRows; ++y)
    for (int64_t x = 0; x <= kColumns; ++x) {
      float* p = slice->positions + 4 * (y * (kColumns + 1) + x);
      p[0] = float(x) * 0.01f;
      p[1] = float(y) * 0.01f;
      p[2] = 0.2f * std::sin(p[0]) * std::cos(p[1]);
      p[3] = 1.0f;
    }
  int64_t t = 0;
  for (int64_t y = 0; y < kRows; ++y)
    for (int64_t x = 0; x < kColumns; ++x)
      for (int half = 0; half < 2; ++half, ++t) {
        const int32_t v00 = int32_t(y * (kColumns + 1) + x), v10 = v00 + 1;
        const int32_t v01 = v00 + int32_t(kColumns + 1), v11 = v01 + 1;
        const int32_t tri[3] = {v00, half ? v11 : v10, half ? v01 : v11};
        for (int k = 0; k < 3; ++k) {
          const int32_t v = tri[k];
          st->triVertices[3 * t + k] = v;
          st->triCorners[4 * t + k] = int32_t(3 * t + k);
          CornerRecord& c = slice->corners[3 * t + k];
          const float* p = slice->positions + 4 * int64_t(v);
          // The height field's analytic normal, unnormalised.
          c = CornerRecord{};
          c.normal[0] = -0.2f * std::cos(p[0]) * std::cos(p[1]);
          c.normal[1] = 0.2f * std::sin(p[0]) * std::sin(p[1]);
          c.normal[2] = 1.0f;
          c.normal[3] = 1.0f;
          const float u = float(v % (kColumns + 1)) * du, w = float(v / (kColumns + 1)) * dv;
          c.uvw[0][0] = u, c.uvw[0][1] = w;
          c.uvw[1][0] = 0.5f * u + 0.25f, c.uvw[1][1] = 0.5f * w;
        }
        st->triCorners[4 * t + 3] = int32_t((x / 64 + y / 64) % 4);  // material id
        st->smoothingGroups[t] = 1;
      }
  return mesh;
}

// The temporary file both benchmarks use, removed when the process ends.
struct TempFile {
  std::string path;
  bool written = false;
  TempFile() {
    path = (std::filesystem::temp_directory_path() / ("vemo-scene-bench-" + std::to_string(getpid()) + ".vemo"))
               .string();
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

TempFile& File() {
  static TempFile file;
  return file;
}

bool Export(const VMSC_Load::TriangleMesh& mesh) {
  SceneFileWriter w;
  if (w.Create(platform::Utf8ToUtf16(File().path).c_str()) != 0) return false;
  w.WriteTriangleMeshChunk(mesh);
  File().written = w.Finish() == 0;
  return File().written;
}

void BM_ExportTriangleMesh(benchmark::State& state) {
  const OwnedMesh mesh = MakeGrid();
  for (auto _ : state)
    if (!Export(*mesh)) state.SkipWithError("export failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayloadBytes));
}
BENCHMARK(BM_ExportTriangleMesh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImportTriangleMesh(benchmark::State& state) {
  if (!File().written && !Export(*MakeGrid())) {
    state.SkipWithError("export failed");
    return;
  }
  for (auto _ : state) {
    scenefile::SceneFileReader r;
    uint64_t position = 0;
    VMSC_Load::TriangleMesh* chain = nullptr;
    if (r.Open(File().path) != 0 || r.ReadTriangleMeshChunk(&chain, false, &position) != 0) {
      state.SkipWithError("import failed");
      break;
    }
    state.PauseTiming();
    chain->Release();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayloadBytes));
}
BENCHMARK(BM_ImportTriangleMesh)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
