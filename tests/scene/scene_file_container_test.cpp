// The scene file's container: chunks written by the export writer and walked
// by the reader, payloads that the zstd tool decodes, and files whose
// headers, links or frames are wrong.
#include <gtest/gtest.h>

#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "VemoTracer/scene/SceneFileWriter.h"
#include "VemoTracer/util/Random.h"
#include "platform/Utf.h"
#include "shared/records/RenderSettings.h"
#include "shared/scenefile/SceneFile.h"
#include "tests/scene/FileBytes.h"
#include "tests/util/TempFolder.h"

namespace {

using filebytes::Put;
using filebytes::ReadAll;
using filebytes::WriteAll;

using scenefile::ChunkKind;
using scenefile::SceneFileReader;

std::vector<uint8_t> Bytes(uint64_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(seed);
  // Half noise, half runs, so that zstd has something to compress.
  for (uint64_t i = 0; i < n; ++i) v[i] = (i / 64) % 2 ? uint8_t(g.Next()) : uint8_t(i / 64);
  return v;
}

struct Written {
  ChunkKind kind;
  std::vector<uint8_t> payload;
};

// A file of these chunks; their offsets.
std::vector<uint64_t> WriteFile(const testutil::TempFolder& folder, const std::string& name,
                                const std::vector<Written>& chunks) {
  SceneFileWriter w;
  EXPECT_EQ(w.Create(folder.File16(name).c_str()), 0);
  std::vector<uint64_t> offsets;
  for (const Written& c : chunks) {
    offsets.push_back(w.position);
    EXPECT_EQ(w.WriteChunk(c.kind, scenefile::kMarker, c.payload.data(), c.payload.size()), 0);
  }
  EXPECT_EQ(w.Finish(), 0);
  return offsets;
}

TEST(SceneFileContainer, ChunksRoundTripAndWalkByKind) {
  testutil::TempFolder folder;
  const std::vector<Written> chunks = {{ChunkKind::Settings, Bytes(33968, 1)},
                                       {ChunkKind::Texmap, {}},
                                       {ChunkKind::Material, Bytes(13136, 2)},
                                       {ChunkKind::Texmap, Bytes(1, 3)},
                                       {ChunkKind::TriangleMesh, Bytes(3 << 20, 4)}};
  const std::vector<uint64_t> offsets = WriteFile(folder, "a.vsc", chunks);
  SceneFileReader r;
  ASSERT_EQ(r.Open(folder.File("a.vsc")), 0);
  EXPECT_EQ(r.ChunkCount(), chunks.size());
  EXPECT_EQ(r.Version(), 103u);
  // The chain in order, each payload as written.
  uint64_t at = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_EQ(r.ReadChunkHeader(at), 0) << i;
    EXPECT_EQ(r.HeaderOffset(), offsets[i]);
    EXPECT_EQ(r.Header().kind, uint32_t(chunks[i].kind));
    EXPECT_EQ(r.Header().marker, scenefile::kMarker);
    EXPECT_EQ(r.Header().compressed, 1u);
    std::vector<uint8_t> payload;
    ASSERT_EQ(r.ReadPayload(uint64_t(1) << 30, &payload), 0);
    EXPECT_EQ(payload, chunks[i].payload) << i;
    ASSERT_EQ(r.NextChunk(&at), 0);
    EXPECT_EQ(at, i + 1 < chunks.size() ? offsets[i + 1] : 0u);
  }
  // Walking by kind finds both maps, then the end of the chain.
  ASSERT_EQ(r.FindChunk(ChunkKind::Texmap, 0), 0);
  EXPECT_EQ(r.HeaderOffset(), offsets[1]);
  ASSERT_EQ(r.NextChunk(&at), 0);
  ASSERT_EQ(r.FindChunk(ChunkKind::Texmap, at), 0);
  EXPECT_EQ(r.HeaderOffset(), offsets[3]);
  ASSERT_EQ(r.NextChunk(&at), 0);
  EXPECT_EQ(r.FindChunk(ChunkKind::Texmap, at), scenefile::reader::kEndOfChain);
  EXPECT_EQ(r.FindChunk(ChunkKind::Hair, 0), scenefile::reader::kEndOfChain);
}

void PayloadIsAFrameTheZstdToolReads(uint64_t n) {
  SCOPED_TRACE(n);
  testutil::TempFolder folder;
  const std::vector<uint8_t> payload = Bytes(n, 7);
  const std::vector<uint64_t> offsets = WriteFile(folder, "z.vsc", {{ChunkKind::Material, payload}});
  std::vector<uint8_t> file = ReadAll(folder.File("z.vsc"));
  uint64_t size;
  std::memcpy(&size, file.data() + offsets[0] + 16, 8);
  WriteAll(folder.File("cut.zst"), std::vector<uint8_t>(file.begin() + long(offsets[0] + 32), file.end()));
  ASSERT_EQ(file.size(), offsets[0] + 32 + size);
  const std::string decode =
      "zstd -q -d -f " + folder.File("cut.zst") + " -o " + folder.File("cut.bin") + " 2>/dev/null";
  ASSERT_EQ(std::system(decode.c_str()), 0);
  EXPECT_EQ(ReadAll(folder.File("cut.bin")), payload);

  // Recompressed by the tool and put back in place.
  const std::string encode = "zstd -q -10 -f " + folder.File("cut.bin") + " -o " + folder.File("re.zst");
  ASSERT_EQ(std::system(encode.c_str()), 0);
  const std::vector<uint8_t> frame = ReadAll(folder.File("re.zst"));
  file.resize(offsets[0] + 32);
  file.insert(file.end(), frame.begin(), frame.end());
  Put<uint64_t>(file, offsets[0] + 16, frame.size());
  WriteAll(folder.File("re.vsc"), file);
  SceneFileReader r;
  ASSERT_EQ(r.Open(folder.File("re.vsc")), 0);
  ASSERT_EQ(r.ReadChunkHeader(0), 0);
  std::vector<uint8_t> back;
  ASSERT_EQ(r.ReadPayload(uint64_t(1) << 30, &back), 0);
  EXPECT_EQ(back, payload);
  const std::vector<uint8_t> ours = ReadAll(folder.File("cut.zst"));
  EXPECT_EQ(ZSTD_getFrameContentSize(ours.data(), ours.size()), n);
}


// A payload cut from the file is a zstd frame that the zstd tool decodes to
// the written bytes; one recompressed by the tool at level 10 reads back.
// Large payloads, compressed on several threads, too.
TEST(SceneFileContainer, PayloadsAreFramesTheZstdToolReads) {
  for (const uint64_t n : {uint64_t(200000), uint64_t(6) << 20}) {
    PayloadIsAFrameTheZstdToolReads(n);
  }
}

// File and chunk headers that the reader refuses or reads by their rules.
TEST(SceneFileContainer, HeadersLinksAndFramesByTheRules) {
  testutil::TempFolder folder;
  const std::vector<uint8_t> payload = Bytes(5000, 9);
  const std::vector<uint64_t> at =
      WriteFile(folder, "base.vsc", {{ChunkKind::Settings, payload}, {ChunkKind::Material, payload}});
  const std::vector<uint8_t> base = ReadAll(folder.File("base.vsc"));
  const uint64_t second = at[1];

  // A frame of the same payload without its content size.
  std::vector<uint8_t> noSize(ZSTD_compressBound(payload.size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  noSize.resize(ZSTD_compress2(cctx, noSize.data(), noSize.size(), payload.data(), payload.size()));
  ZSTD_freeCCtx(cctx);

  enum Stage { kOpen, kHeader, kPayload, kNext };
  const struct {
    const char* name;
    void (*edit)(std::vector<uint8_t>&, uint64_t, const std::vector<uint8_t>&);
    Stage stage;
    int32_t status;
  } cases[] = {
      {"count 0", [](std::vector<uint8_t>& f, uint64_t, const std::vector<uint8_t>&) { Put<uint64_t>(f, 20, 0); },
       kOpen, 1},
      {"version 104", [](std::vector<uint8_t>& f, uint64_t, const std::vector<uint8_t>&) { Put<uint32_t>(f, 16, 104); },
       kOpen, 3},
      {"version 102", [](std::vector<uint8_t>& f, uint64_t, const std::vector<uint8_t>&) { Put<uint32_t>(f, 16, 102); },
       kNext, 0},
      {"bad magic", [](std::vector<uint8_t>& f, uint64_t, const std::vector<uint8_t>&) { f[3] = 'X'; }, kOpen, 1},
      {"short header", [](std::vector<uint8_t>& f, uint64_t, const std::vector<uint8_t>&) { f.resize(30); }, kOpen, 1},
      {"header size 16",
       [](std::vector<uint8_t>& f, uint64_t, const std::vector<uint8_t>&) { Put<uint32_t>(f, 36 + 12, 16); }, kHeader,
       1},
      {"header size huge",
       [](std::vector<uint8_t>& f, uint64_t, const std::vector<uint8_t>&) { Put<uint32_t>(f, 36 + 12, 0xffffff00u); },
       kHeader, 1},
      {"payload past the end",
       [](std::vector<uint8_t>& f, uint64_t, const std::vector<uint8_t>&) { Put<uint64_t>(f, 36 + 16, f.size()); },
       kHeader, 1},
      {"link to itself",
       [](std::vector<uint8_t>& f, uint64_t, const std::vector<uint8_t>&) { Put<uint64_t>(f, 36 + 24, 36); }, kNext, 1},
      {"link backwards",
       [](std::vector<uint8_t>& f, uint64_t s, const std::vector<uint8_t>&) { Put<uint64_t>(f, s + 24, 36); }, kNext,
       1},
      {"link at the file size ends the chain",
       [](std::vector<uint8_t>& f, uint64_t s, const std::vector<uint8_t>&) { Put<uint64_t>(f, s + 24, f.size()); },
       kNext, 0},
      {"more links than counted",
       [](std::vector<uint8_t>& f, uint64_t s, const std::vector<uint8_t>&) {
         Put<uint64_t>(f, 20, 1);
         Put<uint64_t>(f, 36 + 24, s);
       },
       kNext, 1},
      {"frame without content size",
       [](std::vector<uint8_t>& f, uint64_t s, const std::vector<uint8_t>& frame) {
         f.resize(s);
         std::vector<uint8_t> head(f.begin() + 36, f.begin() + 68);
         f.resize(36);
         f.insert(f.end(), head.begin(), head.end());
         f.insert(f.end(), frame.begin(), frame.end());
         Put<uint64_t>(f, 36 + 16, frame.size());
         Put<uint64_t>(f, 36 + 24, 0);
       },
       kPayload, 1},
      {"frame declaring a terabyte",
       [](std::vector<uint8_t>& f, uint64_t, const std::vector<uint8_t>&) {
         // The frame header: magic, descriptor, (window byte unless single
         // segment), then the content size; widen its 2-byte field to 8.
         uint8_t* frame = f.data() + 36 + 32;
         ASSERT_EQ(frame[4] >> 6, 1);  // a two-byte size field
         const long start = 36 + 32 + 5 + ((frame[4] & 0x20) ? 0 : 1);
         frame[4] = uint8_t((frame[4] & 0x3f) | (3 << 6));
         std::vector<uint8_t> eight(8);
         const uint64_t tb = uint64_t(1) << 40;
         std::memcpy(eight.data(), &tb, 8);
         f.erase(f.begin() + start, f.begin() + start + 2);
         f.insert(f.begin() + start, eight.begin(), eight.end());
         uint64_t size;
         std::memcpy(&size, f.data() + 36 + 16, 8);
         Put<uint64_t>(f, 36 + 16, size + 6);
         Put<uint64_t>(f, 36 + 24, 0);
         Put<uint64_t>(f, 20, 1);
       },
       kPayload, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = base;
    c.edit(file, second, noSize);
    WriteAll(folder.File("edit.vsc"), file);
    SceneFileReader r;
    int32_t s = r.Open(folder.File("edit.vsc"));
    if (c.stage == kOpen) {
      EXPECT_EQ(s, c.status);
      continue;
    }
    ASSERT_EQ(s, 0);
    s = r.ReadChunkHeader(0);
    if (c.stage == kHeader) {
      EXPECT_EQ(s, c.status);
      continue;
    }
    ASSERT_EQ(s, 0);
    std::vector<uint8_t> out;
    s = r.ReadPayload(uint64_t(1) << 30, &out);
    if (c.stage == kPayload) {
      EXPECT_EQ(s, c.status);
      continue;
    }
    ASSERT_EQ(s, 0);
    EXPECT_EQ(out, payload);
    uint64_t next = 0;
    s = r.NextChunk(&next);
    if (s == 0 && next != 0) {
      s = r.ReadChunkHeader(next);
      if (s == 0) s = r.NextChunk(&next);
    }
    EXPECT_EQ(s, c.status);
  }

  // A chunk header of 40 bytes: its payload starts 8 bytes after the 32.
  std::vector<uint8_t> wide(base.begin(), base.begin() + 36 + 32);
  Put<uint32_t>(wide, 36 + 12, 40);
  wide.insert(wide.end(), 8, 0xEE);
  wide.insert(wide.begin() + 36 + 40, base.begin() + 36 + 32, base.begin() + long(second));
  Put<uint64_t>(wide, 36 + 24, 0);
  WriteAll(folder.File("wide.vsc"), wide);
  SceneFileReader r;
  ASSERT_EQ(r.Open(folder.File("wide.vsc")), 0);
  ASSERT_EQ(r.ReadChunkHeader(0), 0);
  std::vector<uint8_t> out;
  ASSERT_EQ(r.ReadPayload(uint64_t(1) << 30, &out), 0);
  EXPECT_EQ(out, payload);
}

// Reads and writes go in pieces: files written and read in pieces far
// smaller than their payloads are the same bytes as in one piece.
TEST(SceneFileContainer, SmallPiecesGiveTheSameFile) {
  testutil::TempFolder folder;
  const std::vector<uint8_t> payload = Bytes(200000, 9);
  std::vector<uint8_t> files[2];
  for (int small = 0; small < 2; ++small) {
    SceneFileWriter w;
    if (small) w.ioPiece = 1000;
    ASSERT_EQ(w.Create(folder.File16("p.vsc").c_str()), 0);
    ASSERT_EQ(w.WriteChunk(ChunkKind::Settings, scenefile::kMarker, payload.data(), payload.size()), 0);
    ASSERT_EQ(w.WriteChunk(ChunkKind::Texmap, scenefile::kMarker, payload.data(), 5000), 0);
    ASSERT_EQ(w.Finish(), 0);
    files[small] = ReadAll(folder.File("p.vsc"));
  }
  EXPECT_EQ(files[0], files[1]);
  SceneFileReader r;
  r.ioPiece = 333;
  ASSERT_EQ(r.Open(folder.File("p.vsc")), 0);
  ASSERT_EQ(r.ReadChunkHeader(0), 0);
  std::vector<uint8_t> out;
  ASSERT_EQ(r.ReadPayload(1 << 20, &out), 0);
  EXPECT_EQ(out, payload);
}

// Every cut of a valid file is refused, a cut at a chunk boundary too (the
// chain ends before the chunks the header counts), and nothing is read past
// its end; a file that failed to export keeps the count 0.
TEST(SceneFileContainer, CutFilesAndFailedExports) {
  testutil::TempFolder folder;
  WriteFile(folder, "full.vsc",
            {{ChunkKind::Settings, Bytes(3000, 1)}, {ChunkKind::Material, Bytes(2000, 2)}, {ChunkKind::Hair, {}}});
  const std::vector<uint8_t> full = ReadAll(folder.File("full.vsc"));
  for (size_t cut = 0; cut < full.size(); cut += (cut < 120 ? 1 : 37)) {
    WriteAll(folder.File("cut.vsc"), std::vector<uint8_t>(full.begin(), full.begin() + long(cut)));
    SceneFileReader r;
    if (r.Open(folder.File("cut.vsc")) != 0) continue;
    uint64_t at = 0;
    int chunks = 0;
    bool whole = false;
    while (r.ReadChunkHeader(at) == 0 && chunks < 10) {
      std::vector<uint8_t> out;
      if (r.ReadPayload(uint64_t(1) << 30, &out) != 0) break;
      ++chunks;
      if (r.NextChunk(&at) != 0) break;
      if (at == 0) {
        whole = true;
        break;
      }
    }
    EXPECT_LE(chunks, 3) << cut;
    EXPECT_FALSE(whole) << "a file cut at " << cut << " reads as a whole chain";
  }
  // A writer that failed writes no count: the reader refuses the file.
  SceneFileWriter w;
  ASSERT_EQ(w.Create(folder.File16("failed.vsc").c_str()), 0);
  const std::vector<uint8_t> p = Bytes(10, 3);
  ASSERT_EQ(w.WriteChunk(ChunkKind::Settings, scenefile::kMarker, p.data(), p.size()), 0);
  w.status = SceneFileWriter::kInvalidData;
  EXPECT_EQ(w.WriteChunk(ChunkKind::Material, scenefile::kMarker, p.data(), p.size()), SceneFileWriter::kInvalidData);
  EXPECT_EQ(w.Finish(), SceneFileWriter::kInvalidData);
  SceneFileReader r;
  EXPECT_EQ(r.Open(folder.File("failed.vsc")), scenefile::reader::kBadData);
}

}  // namespace

namespace {

// The settings chunk: the stored part comes back over the caller's record,
// whose per-run fields stay; text goes through UTF-8 (non-ASCII and
// surrogate pairs included); text that cannot be kept is lost and named;
// the channel counts read from a file are bounded.
TEST(SceneFileContainer, SettingsRoundTripOverTheCallersRecord) {
  testutil::TempFolder folder;
  auto s = std::make_unique<RenderSettings>();
  InitRenderSettings(*s);
  const std::u16string lut = u"/luts/Лут-路径-\U0001F600.cube";
  platform::CopyUtf16(s->ToneOperator.LUTPath, lut);
  s->NumChannels = 3;
  platform::CopyUtf16(s->Channels[0].name, u"Beauty");
  platform::CopyUtf16(s->Channels[1].name, u"Tiefe \u00e4\u00f6\u00fc");
  s->Channels[2].name[0] = 0xD800;  // a lone surrogate: cannot be stored
  s->Channels[2].name[1] = u'x';
  platform::CopyUtf16(s->Channels[5].name, u"beyond the count");
  s->MaxTextureChannels = 5;
  s->EnableSpectralMode = 1;
  s->MaxThreads = 7;  // a per-run field: not stored

  SceneFileWriter w;
  ASSERT_EQ(w.Create(folder.File16("s.vsc").c_str()), 0);
  w.WriteSettingsChunk(*s);
  ASSERT_EQ(w.Finish(), 0);

  auto caller = std::make_unique<RenderSettings>();
  InitRenderSettings(*caller);
  caller->MaxThreads = 3;
  SceneFileReader r;
  ASSERT_EQ(r.Open(folder.File("s.vsc")), 0);
  std::vector<const char*> lost;
  ASSERT_EQ(r.ReadSettingsChunk(caller.get(), &lost), 0);
  EXPECT_EQ(std::u16string(caller->ToneOperator.LUTPath), lut);
  EXPECT_EQ(std::u16string(caller->Channels[0].name), u"Beauty");
  EXPECT_EQ(std::u16string(caller->Channels[1].name), u"Tiefe \u00e4\u00f6\u00fc");
  EXPECT_EQ(caller->Channels[2].name[0], u'\0');
  EXPECT_EQ(caller->Channels[5].name[0], u'\0');  // beyond the count: cleared
  EXPECT_EQ(caller->NumChannels, 3);
  EXPECT_EQ(caller->MaxTextureChannels, 5);
  EXPECT_EQ(caller->EnableSpectralMode, 1);
  EXPECT_EQ(caller->MaxThreads, 3);
  EXPECT_TRUE(lost.empty());  // the writer already left the bad name empty

  // A file whose counts are out of range: clamped before the names are read.
  std::vector<uint8_t> payload(scenefile::kStoredSettingsBytes);
  std::memcpy(payload.data(), s.get(), payload.size());
  const int32_t forty = 40, nine = 9;
  std::memcpy(payload.data() + offsetof(RenderSettings, NumChannels), &forty, 4);
  std::memcpy(payload.data() + offsetof(RenderSettings, MaxTextureChannels), &nine, 4);
  // Invalid UTF-8 in the LUT path is lost and named.
  payload[offsetof(RenderSettings, ToneOperator) + offsetof(ToneSettings, LUTPath)] = char(0xC0);
  SceneFileWriter raw;
  ASSERT_EQ(raw.Create(folder.File16("raw.vsc").c_str()), 0);
  ASSERT_EQ(raw.WriteChunk(ChunkKind::Settings, scenefile::kMarker, payload.data(), payload.size()), 0);
  ASSERT_EQ(raw.Finish(), 0);
  SceneFileReader r2;
  ASSERT_EQ(r2.Open(folder.File("raw.vsc")), 0);
  lost.clear();
  ASSERT_EQ(r2.ReadSettingsChunk(caller.get(), &lost), 0);
  EXPECT_EQ(caller->NumChannels, 32);
  EXPECT_EQ(caller->MaxTextureChannels, 8);
  EXPECT_EQ(caller->ToneOperator.LUTPath[0], u'\0');
  ASSERT_FALSE(lost.empty());
  EXPECT_STREQ(lost[0], "LUTPath");

  // No settings chunk: the end of the chain.
  SceneFileWriter none;
  ASSERT_EQ(none.Create(folder.File16("n.vsc").c_str()), 0);
  ASSERT_EQ(none.WriteChunk(ChunkKind::Texmap, scenefile::kMarker, payload.data(), 10), 0);
  ASSERT_EQ(none.Finish(), 0);
  SceneFileReader r3;
  ASSERT_EQ(r3.Open(folder.File("n.vsc")), 0);
  EXPECT_EQ(r3.ReadSettingsChunk(caller.get(), &lost), scenefile::reader::kEndOfChain);
}

}  // namespace
