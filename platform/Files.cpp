#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "platform/Utf.h"
#include "platform/VirtualMemory.h"

namespace platform {
namespace {

// Larger reads and writes are split: Linux moves at most about 2 GiB per call.
constexpr size_t kMaxIoPiece = size_t{1} << 30;

// Deep enough for any real tree; a deeper one is reported as unreadable.
constexpr int kMaxScanDepth = 128;

int64_t ToNanoseconds(const struct timespec& t) {
  int64_t ns;
  if (__builtin_mul_overflow(static_cast<int64_t>(t.tv_sec), int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(t.tv_nsec), &ns)) {
    return t.tv_sec < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ns;
}

void FillInfo(const struct stat& st, FileInfo& out) {
  out.isDirectory = S_ISDIR(st.st_mode);
  out.size = out.isDirectory ? 0 : static_cast<uint64_t>(st.st_size);
  out.mtimeNs = ToNanoseconds(st.st_mtim);
}

Status FromErrno() { return Status{errno != 0 ? errno : EIO}; }

void CloseKeepErrno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

Status WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n < kMaxIoPiece ? n : kMaxIoPiece);
    if (w < 0) {
      if (errno == EINTR) continue;
      return FromErrno();
    }
    if (w == 0) return Status{EIO};
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Status SyncFolder(const std::string& folder) {
  int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FromErrno();
  Status st = fsync(fd) == 0 ? Status{} : FromErrno();
  close(fd);
  return st;
}

bool IsFolder(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

const char* ErrorText(int error) {
  const char* d = strerrordesc_np(error);
  return d ? d : "Unknown error";
}

Status GetFileInfo(const PathArg& path, FileInfo& out) {
  if (!path.valid()) return Status{EINVAL};
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return FromErrno();
  FillInfo(st, out);
  return {};
}

// --- File -------------------------------------------------------------------

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Status File::OpenRead(const PathArg& path) {
  Close();
  if (!path.valid()) return Status{EINVAL};
  // Non-blocking so that a FIFO under a file's name cannot hang the open.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return FromErrno();
  struct stat st;
  if (fstat(fd, &st) != 0) {
    CloseKeepErrno(fd);
    return FromErrno();
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Status{S_ISDIR(st.st_mode) ? EISDIR : EINVAL};
  }
  fd_ = fd;
  return {};
}

void File::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Status File::GetInfo(FileInfo& out) const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return FromErrno();
  FillInfo(st, out);
  return {};
}

Status File::ReadAt(uint64_t offset, void* dst, size_t n, size_t* got) const {
  if (got) *got = 0;
  if (n == 0) return {};
  if (!dst) return Status{EINVAL};
  constexpr auto kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kMaxOffset || n > kMaxOffset - offset) return Status{EINVAL};
  auto* p = static_cast<uint8_t*>(dst);
  size_t done = 0;
  while (done < n) {
    size_t piece = n - done < kMaxIoPiece ? n - done : kMaxIoPiece;
    ssize_t r = pread(fd_, p + done, piece, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (got) *got = done;
      return FromErrno();
    }
    if (r == 0) break;  // end of file
    done += static_cast<size_t>(r);
  }
  if (got) *got = done;
  return {};
}

Status OutputFile::Create(const PathArg& path) {
  Close();
  if (!path.valid()) return Status{EINVAL};
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return FromErrno();
  fd_ = fd;
  return {};
}

void OutputFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Status OutputFile::WriteAt(uint64_t offset, const void* src, size_t n) {
  if (n == 0) return {};
  if (fd_ < 0 || !src) return Status{EINVAL};
  constexpr auto kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kMaxOffset || n > kMaxOffset - offset) return Status{EINVAL};
  const auto* p = static_cast<const uint8_t*>(src);
  size_t done = 0;
  while (done < n) {
    size_t piece = n - done < kMaxIoPiece ? n - done : kMaxIoPiece;
    ssize_t w = pwrite(fd_, p + done, piece, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return FromErrno();
    }
    if (w == 0) return Status{EIO};
    done += static_cast<size_t>(w);
  }
  return {};
}

Status ReadFile(const PathArg& path, void* dst, size_t n, size_t* got) {
  if (got) *got = 0;
  File f;
  if (Status st = f.OpenRead(path); !st) return st;
  return f.ReadAt(0, dst, n, got);
}

Status ReadWholeFile(const PathArg& path, std::vector<uint8_t>& out) {
  out.clear();
  File f;
  if (Status st = f.OpenRead(path); !st) return st;
  FileInfo info;
  if (Status st = f.GetInfo(info); !st) return st;
  if (info.size > out.max_size()) return Status{EFBIG};
  try {
    out.resize(static_cast<size_t>(info.size));
  } catch (const std::bad_alloc&) {
    return Status{ENOMEM};
  }
  size_t got = 0;
  Status st = f.ReadAt(0, out.data(), out.size(), &got);
  out.resize(got);
  return st;
}

// --- Mappings ---------------------------------------------------------------

const void* MapFileRange(const File& file, uint64_t offset, uint64_t length, size_t* mappedLength,
                         Status* status) {
  const auto fail = [&](int error) -> const void* {
    if (mappedLength) *mappedLength = 0;
    if (status) *status = Status{error};
    return nullptr;
  };
  if (!file.IsOpen()) return fail(EBADF);
  FileInfo info;
  if (Status st = file.GetInfo(info); !st) return fail(st.error);
  if (offset >= info.size) return fail(EINVAL);
  if (length == 0) length = info.size - offset;
  if (length > info.size - offset) return fail(EINVAL);
  const size_t page = PageSize();
  const uint64_t delta = offset % page;
  if (length > std::numeric_limits<size_t>::max() - delta) return fail(EINVAL);
  void* base = mmap(nullptr, static_cast<size_t>(length + delta), PROT_READ, MAP_SHARED,
                    file.Descriptor(), static_cast<off_t>(offset - delta));
  if (base == MAP_FAILED) return fail(errno != 0 ? errno : EIO);
  if (mappedLength) *mappedLength = static_cast<size_t>(length);
  if (status) *status = Status{};
  return static_cast<const uint8_t*>(base) + delta;
}

Status UnmapFileRange(const void* view, size_t length) {
  if (!view || length == 0) return Status{EINVAL};
  const size_t delta = reinterpret_cast<uintptr_t>(view) % PageSize();
  void* base = const_cast<uint8_t*>(static_cast<const uint8_t*>(view) - delta);
  if (munmap(base, length + delta) != 0) return FromErrno();
  return {};
}

FileMapping::FileMapping(FileMapping&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    Reset();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

Status FileMapping::MapWhole(const PathArg& path) {
  Reset();
  File f;
  if (Status st = f.OpenRead(path); !st) return st;
  return MapRange(f, 0, 0);
}

Status FileMapping::MapRange(const File& file, uint64_t offset, uint64_t length) {
  Reset();
  Status st;
  size_t n = 0;
  const void* p = MapFileRange(file, offset, length, &n, &st);
  if (!p) return st;
  data_ = static_cast<const uint8_t*>(p);
  size_ = n;
  return {};
}

void FileMapping::Reset() {
  if (data_) UnmapFileRange(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

// --- Writing and folders ----------------------------------------------------

namespace {

// The folder of a file path, ending in "/"; empty for the current folder.
std::string FolderOf(const std::string& target) {
  const size_t slash = target.rfind('/');
  return slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
}

// A fresh temporary name in the target's folder. Hidden and not a valid
// cache-file name, so no scan ever takes it for one.
std::string TempNameNextTo(const std::string& target) {
  static std::atomic<uint64_t> counter{0};
  return FolderOf(target) + ".vemo-" + std::to_string(getpid()) + "-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
}

bool IsFilePath(const PathArg& path) { return path.valid() && !path.str().empty() && path.str().back() != '/'; }

}  // namespace

Status WriteFileAtomic(const PathArg& path, const void* data, size_t n, bool durable) {
  if (!IsFilePath(path)) return Status{EINVAL};
  if (!data && n > 0) return Status{EINVAL};
  const std::string& target = path.str();
  const std::string folder = FolderOf(target);
  const std::string temp = TempNameNextTo(target);

  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return FromErrno();
  Status st = WriteAll(fd, static_cast<const uint8_t*>(data), n);
  if (st && durable && fsync(fd) != 0) st = FromErrno();
  if (close(fd) != 0 && st) st = FromErrno();
  if (st && rename(temp.c_str(), target.c_str()) != 0) st = FromErrno();
  if (!st) {
    unlink(temp.c_str());
    return st;
  }
  if (durable) return SyncFolder(folder);
  return {};
}

Status StagedFile::Begin(const PathArg& target) {
  Abandon();
  if (!IsFilePath(target)) return Status{EINVAL};
  std::string temp = TempNameNextTo(target.str());
  // Created here, exclusively, so the writer never truncates a file it does
  // not own.
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return FromErrno();
  if (close(fd) != 0) {
    const Status st = FromErrno();
    unlink(temp.c_str());
    return st;
  }
  target_ = target.str();
  temp_ = std::move(temp);
  return {};
}

Status StagedFile::Commit() {
  if (temp_.empty()) return Status{EINVAL};
  if (rename(temp_.c_str(), target_.c_str()) != 0) {
    const Status st = FromErrno();
    Abandon();
    return st;
  }
  temp_.clear();
  target_.clear();
  return {};
}

void StagedFile::Abandon() {
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
  target_.clear();
}

Status DeleteFile(const PathArg& path) {
  if (!path.valid()) return Status{EINVAL};
  if (unlink(path.c_str()) != 0) return FromErrno();
  return {};
}

bool CreateFolders(const PathArg& path) {
  if (!path.valid() || path.str().empty()) return false;
  std::string s = path.str();
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] != '/' || s[i - 1] == '/') continue;
    s[i] = '\0';
    mkdir(s.c_str(), 0777);  // an existing or uncreatable folder shows at the end
    s[i] = '/';
  }
  mkdir(s.c_str(), 0777);
  return IsFolder(s.c_str());
}

bool CreateParentFolders(const PathArg& path) {
  if (!path.valid()) return false;
  const size_t slash = path.str().rfind('/');
  if (slash == std::string::npos) return true;  // the current folder
  if (slash == 0) return true;                  // the root
  return CreateFolders(std::string_view(path.str()).substr(0, slash));
}

std::string TempFolder() {
  std::string folder = "/tmp";
  if (const char* env = getenv("TMPDIR"); env && *env && IsFolder(env)) folder = env;
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::u16string TempFolderUtf16() { return Utf8ToUtf16(TempFolder()); }

// --- Folder scan ------------------------------------------------------------

namespace {

struct ScanState {
  ScanVisitor visit;
  void* context;
  bool recursive;
  std::string path;  // the folder being listed, ending in "/"
  ScanStatus status;
  struct FolderId {
    dev_t dev;
    ino_t ino;
  } chain[kMaxScanDepth];  // the folders being listed, outermost first
  int depth = 0;
};

// Lists the folder open as fd (taken over) whose path is in state.path.
// Returns the errno of a listing that failed, else 0.
int ListFolder(ScanState& s, int fd) {
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int e = errno;
    close(fd);
    return e;
  }
  const size_t base = s.path.size();
  int result = 0;
  for (;;) {
    errno = 0;
    struct dirent* de = readdir(dir);
    if (!de) {
      result = errno;
      break;
    }
    const char* name = de->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    struct stat st;
    if (fstatat(dirfd(dir), name, &st, 0) != 0) continue;  // vanished or a dangling link
    const bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && !S_ISREG(st.st_mode)) continue;

    s.path.resize(base);
    s.path += name;
    FolderEntry e{std::string_view(s.path).substr(base), s.path,
                  isDir ? 0 : static_cast<uint64_t>(st.st_size), ToNanoseconds(st.st_mtim), isDir};
    ScanAction action = s.visit(e, s.context);
    if (action == ScanAction::Stop) {
      s.status.stopped = true;
      break;
    }
    if (!isDir || !s.recursive || action == ScanAction::SkipFolder) continue;

    bool loop = false;
    for (int i = 0; i < s.depth; ++i)
      loop |= s.chain[i].dev == st.st_dev && s.chain[i].ino == st.st_ino;
    if (loop) continue;
    if (s.depth >= kMaxScanDepth) {
      ++s.status.unreadableSubfolders;
      continue;
    }
    int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sub < 0) {
      ++s.status.unreadableSubfolders;
      continue;
    }
    s.chain[s.depth++] = {st.st_dev, st.st_ino};
    s.path += '/';
    if (ListFolder(s, sub) != 0) ++s.status.unreadableSubfolders;
    --s.depth;
    if (s.status.stopped) break;
  }
  closedir(dir);
  s.path.resize(base);
  return result;
}

}  // namespace

ScanStatus ScanFolder(const PathArg& folder, bool recursive, ScanVisitor visit, void* context) {
  ScanState s{visit, context, recursive, folder.str(), {}, {}, 0};
  if (!folder.valid() || !visit) {
    s.status.result = ScanResult::Unreadable;
    s.status.error = EINVAL;
    return s.status;
  }
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) != 0) {
    CloseKeepErrno(fd);
    fd = -1;
  }
  if (fd < 0) {
    const int e = errno;
    s.status.result = (e == ENOENT || e == ENOTDIR) ? ScanResult::Missing : ScanResult::Unreadable;
    s.status.error = e;
    return s.status;
  }
  s.chain[s.depth++] = {st.st_dev, st.st_ino};
  if (!s.path.empty() && s.path.back() != '/') s.path += '/';
  if (int e = ListFolder(s, fd); e != 0) {
    s.status.result = ScanResult::Unreadable;
    s.status.error = e;
  }
  return s.status;
}

}  // namespace platform
