#pragma once
// Files, read-only mappings, folder scans and atomic writes.
//
// Paths come in as UTF-8 or UTF-16 (PathArg, platform/Path.h). Operations
// report errno values through Status; nothing here throws.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/Path.h"

namespace platform {

// The outcome of a system operation: 0 or the errno value of the failure.
struct Status {
  int error = 0;
  bool ok() const { return error == 0; }
  explicit operator bool() const { return error == 0; }
};

// A short English description of an errno value; never null.
const char* ErrorText(int error);

struct FileInfo {
  uint64_t size = 0;      // 0 for a folder
  int64_t mtimeNs = 0;    // last write, nanoseconds since 1970 (UTC)
  bool isDirectory = false;
};

// Follows symbolic links.
Status GetFileInfo(const PathArg& path, FileInfo& out);

// An open file descriptor, read-only.
class File {
 public:
  File() = default;
  ~File() { Close(); }
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Status OpenRead(const PathArg& path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Descriptor() const { return fd_; }

  Status GetInfo(FileInfo& out) const;

  // Reads n bytes at offset, in pieces, through interruptions and short
  // reads; fewer bytes only at the end of the file (*got tells how many).
  Status ReadAt(uint64_t offset, void* dst, size_t n, size_t* got = nullptr) const;

 private:
  int fd_ = -1;
};

// A file created (or replaced) for writing, for streams that are written
// once from start to end, such as an exported scene.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { Close(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the file, replacing an existing one, readable by others.
  Status Create(const PathArg& path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // Writes all n bytes at offset, in pieces, through interruptions.
  Status WriteAt(uint64_t offset, const void* src, size_t n);

 private:
  int fd_ = -1;
};

// The first n bytes of a file (fewer if it is shorter) into dst.
Status ReadFile(const PathArg& path, void* dst, size_t n, size_t* got = nullptr);

// The whole file; out is resized to what was read.
Status ReadWholeFile(const PathArg& path, std::vector<uint8_t>& out);

// Maps length bytes of the file at offset read-only; length 0 maps to the end
// of the file. The offset needs no alignment: the mapping starts at the page
// below it and the returned pointer is the byte at offset. A range that is
// empty or passes the end of the file gives null with EINVAL. The mapping
// stays valid after the file is closed, renamed over or deleted.
const void* MapFileRange(const File& file, uint64_t offset, uint64_t length,
                         size_t* mappedLength = nullptr, Status* status = nullptr);

// Unmaps a view of MapFileRange: its pointer and the length it mapped.
Status UnmapFileRange(const void* view, size_t length);

// A mapped range that unmaps itself. An empty file has nothing to map
// (EINVAL), as with MapFileRange.
class FileMapping {
 public:
  FileMapping() = default;
  ~FileMapping() { Reset(); }
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  Status MapWhole(const PathArg& path);
  Status MapRange(const File& file, uint64_t offset, uint64_t length);
  void Reset();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Writes the file under a temporary name in its folder and renames it into
// place: a reader sees the old file or the whole new one, never a partial one,
// and a mapping of the old file stays valid with the old bytes. With durable
// set, the data and the rename reach the disk before it returns. On failure
// the temporary file is removed and any old file is left as it was.
Status WriteFileAtomic(const PathArg& path, const void* data, size_t n, bool durable = false);

// The same for writers that must open the file themselves (image libraries
// take a path): Begin creates an empty file under a temporary name in the
// target's folder, the writer fills TempPath(), and Commit renames it into
// place. A file not committed (a failed Commit included) is removed when the
// object ends; the target is left as it was until Commit.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile() { Abandon(); }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  Status Begin(const PathArg& target);
  const std::string& TempPath() const { return temp_; }
  Status Commit();
  void Abandon();

 private:
  std::string target_;
  std::string temp_;
};

Status DeleteFile(const PathArg& path);

// mkdir -p: creates every folder of the path, the last component included.
// Failures along the way are ignored; returns whether the folder exists after.
bool CreateFolders(const PathArg& path);

// The same for every folder up to the last separator: the folders a file of
// that path needs.
bool CreateParentFolders(const PathArg& path);

// The system's folder for temporary files ($TMPDIR when it names a folder,
// else /tmp), ending in "/".
std::string TempFolder();
std::u16string TempFolderUtf16();

// --- Folder scan --------------------------------------------------------------

// One entry as the scan meets it. The views live until the visitor returns;
// path.data() is NUL-terminated.
struct FolderEntry {
  std::string_view name;
  std::string_view path;  // the folder as given (with "/" separators), "/", name
  uint64_t size;          // 0 for a folder
  int64_t mtimeNs;
  bool isDirectory;
};

enum class ScanAction {
  Continue,
  SkipFolder,  // for a folder entry: do not descend into it
  Stop,
};

enum class ScanResult {
  Ok,
  Missing,     // the folder does not exist or is not a folder
  Unreadable,  // it exists but cannot be listed
};

struct ScanStatus {
  ScanResult result = ScanResult::Ok;
  int error = 0;                     // errno of a Missing or Unreadable result
  uint32_t unreadableSubfolders = 0;  // subfolders that could not be listed
  bool stopped = false;              // the visitor asked to stop
};

using ScanVisitor = ScanAction (*)(const FolderEntry& entry, void* context);

// Lists regular files and folders (symbolic links followed; other kinds and
// entries that vanish meanwhile are left out), in no particular order. A
// folder entry is reported before its contents. A recursive scan does not
// enter a folder that is its own ancestor.
ScanStatus ScanFolder(const PathArg& folder, bool recursive, ScanVisitor visit, void* context);

// The same with any callable taking a const FolderEntry& and giving a ScanAction.
template <class F>
ScanStatus ScanFolder(const PathArg& folder, bool recursive, F&& visit) {
  using Fn = std::remove_reference_t<F>;
  return ScanFolder(
      folder, recursive,
      [](const FolderEntry& e, void* ctx) -> ScanAction { return (*static_cast<Fn*>(ctx))(e); },
      const_cast<void*>(static_cast<const void*>(std::addressof(visit))));
}

}  // namespace platform
