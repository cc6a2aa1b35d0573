#pragma once
// Data-cache files made to pass the cache's own check: a damaged block is
// put in place of a stored one and the file's trailer gets the hash of its
// new payload, so that only the block's own checker can refuse it.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "VemoTracer/scene/FileManager.h"
#include "shared/hash/CityHash.h"

namespace buildtest {

// Rewrites every file of the folder whose payload is as long as `bytes`;
// returns the files changed, or -1 when one could not be rewritten.
inline int RewriteStoredPayload(const std::string& folder, const std::vector<uint8_t>& bytes) {
  int files = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(folder)) {
    if (!f.is_regular_file() || f.file_size() != bytes.size() + sizeof(CacheFileTrailer)) continue;
    std::FILE* io = std::fopen(f.path().c_str(), "r+b");
    if (!io) return -1;
    CacheFileTrailer trailer;
    std::fseek(io, long(bytes.size()), SEEK_SET);
    const bool read = std::fread(&trailer, sizeof(trailer), 1, io) == 1;
    trailer.payloadHash = CityHash64(bytes.data(), bytes.size());
    std::fseek(io, 0, SEEK_SET);
    const bool written = read && std::fwrite(bytes.data(), 1, bytes.size(), io) == bytes.size() &&
                         std::fwrite(&trailer, sizeof(trailer), 1, io) == 1;
    std::fclose(io);
    if (!written) return -1;
    ++files;
  }
  return files;
}

}  // namespace buildtest
