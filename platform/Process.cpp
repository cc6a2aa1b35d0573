#include "platform/Process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/Files.h"
#include "platform/Time.h"

extern char** environ;

namespace platform {
namespace {

// --- Waiting helpers -------------------------------------------------------------

class Deadline {
 public:
  explicit Deadline(double seconds)
      : end_(MonotonicSeconds() + (seconds > 0 ? std::min(seconds, 1e9) : 0.0)) {}
  double Remaining() const { return std::max(end_ - MonotonicSeconds(), 0.0); }
  bool Passed() const { return MonotonicSeconds() >= end_; }
  // Milliseconds for poll: rounded up so that a wait never ends early.
  int PollMs() const { return static_cast<int>(std::min(std::ceil(Remaining() * 1000.0), 86400000.0)); }

 private:
  double end_;
};

void SleepSeconds(double seconds) {
  if (seconds <= 0) return;
  struct timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Polling steps for waits the system offers no descriptor for: short at first
// so quick peers are met at once, longer later so a long wait costs little.
class Backoff {
 public:
  void Sleep(const Deadline& deadline) {
    SleepSeconds(std::min(step_, deadline.Remaining()));
    step_ = std::min(step_ * 2, 0.01);
  }

 private:
  double step_ = 0.0005;
};

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return (flags & O_NONBLOCK) || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the
// whole process. The signal is held back for the calling thread while it
// writes, and one that our own write raised is taken off again.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &oldMask_);
  }
  ~SigpipeGuard() {
    if (raised_ && !wasPending_) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }
  void NoteBrokenPipe() { raised_ = true; }

 private:
  sigset_t pipeSet_;
  sigset_t oldMask_;
  bool wasPending_ = false;
  bool raised_ = false;
};

// --- Runtime folder --------------------------------------------------------------

bool UsableRuntimeBase(const char* dir) {
  if (!dir || dir[0] != '/') return false;
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

int MakePrivateFolder(std::string base, std::string& out) {
  if (!base.empty() && base.back() != '/') base += '/';
  std::string templ = base + "vemo-XXXXXX";
  if (!mkdtemp(templ.data())) return errno;
  // mkdtemp gives at most 0700; an odd umask must not leave us without access.
  if (chmod(templ.c_str(), 0700) != 0) {
    int e = errno;
    rmdir(templ.c_str());
    return e;
  }
  out = std::move(templ);
  return 0;
}

struct RuntimeFolderState {
  std::string path;
  int error = 0;

  RuntimeFolderState() {
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (UsableRuntimeBase(xdg) && MakePrivateFolder(xdg, path) == 0) return;
    error = MakePrivateFolder(TempFolder(), path);
    if (error) path.clear();
  }
  ~RuntimeFolderState() {
    if (!path.empty()) rmdir(path.c_str());
  }
};

RuntimeFolderState& Runtime() {
  static RuntimeFolderState state;
  return state;
}

bool ValidFifoName(std::string_view name) {
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// --- Opening FIFO ends -----------------------------------------------------------

// A handle on the FIFO itself that opens neither end: later opens go through
// it, so they reach the same FIFO even if its name is removed meanwhile.
struct FifoRef {
  int pathFd = -1;
  std::string reopen;  // the name to open it by

  ~FifoRef() {
    if (pathFd >= 0) close(pathFd);
  }

  int Open(const PathArg& path) {
    if (!path.valid() || path.str().empty()) return EINVAL;
    pathFd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (pathFd < 0) return errno;
    struct stat st;
    if (fstat(pathFd, &st) != 0) return errno;
    if (!S_ISFIFO(st.st_mode)) return EINVAL;
    reopen = "/proc/self/fd/" + std::to_string(pathFd);
    if (access(reopen.c_str(), F_OK) != 0) reopen = path.str();  // no /proc
    return 0;
  }
};

FdResult Finish(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || !SetNonBlocking(fd)) {
    int e = errno ? errno : EINVAL;
    close(fd);
    return {-1, e};
  }
  return {fd, 0};
}

struct Waiter {
  KeepWaiting keepWaiting;
  void* context;
  bool Cancelled() const { return keepWaiting && !keepWaiting(context); }
};

FdResult OpenWriteEnd(const FifoRef& ref, double timeoutSeconds, const Waiter& waiter) {
  // A non-blocking open of the write end fails with ENXIO until a reader is
  // there; the system offers nothing to wait on, so it is tried again.
  Deadline deadline(timeoutSeconds);
  Backoff backoff;
  for (;;) {
    int fd = open(ref.reopen.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return Finish(fd);
    int e = errno;
    if (e == EINTR) continue;
    if (e != ENXIO) return {-1, e};
    if (deadline.Passed()) return {-1, ETIMEDOUT};
    if (waiter.Cancelled()) return {-1, ECANCELED};
    backoff.Sleep(deadline);
  }
}

// What the caller and the helper thread of OpenReadEnd share; the helper may
// outlive the caller when it cannot be released.
struct ReadOpener {
  std::mutex lock;
  std::condition_variable changed;
  int pathFd = -1;  // the helper's own handle on the FIFO
  std::string reopen;
  bool done = false;
  bool abandoned = false;
  int fd = -1;
  int error = 0;

  ~ReadOpener() {
    if (pathFd >= 0) close(pathFd);
  }
};

// A non-blocking read end shows a hang-up only after a writer has opened the
// FIFO since, and data once one wrote: either way a writer came.
bool WriterCame(int probe) {
  struct pollfd p = {probe, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP));
}

struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

FdResult OpenReadEnd(const FifoRef& ref, double timeoutSeconds, const Waiter& waiter) {
  // A non-blocking open of the read end succeeds at once and nothing tells
  // when a writer arrives, so a helper thread makes the blocking open. When
  // we give up we open the write end ourselves for a moment, which lets that
  // open return; so we must be allowed to.
  if (eaccess(ref.reopen.c_str(), R_OK | W_OK) != 0) return {-1, errno};
  // A writer that opens and leaves before the helper's open begins, or before
  // the helper gets to run at all, is still seen: the probe, a non-blocking
  // read end held through the wait, keeps the sign of its visit.
  OwnedFd probe{open(ref.reopen.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (probe.fd < 0) return {-1, errno};
  auto state = std::make_shared<ReadOpener>();
  if (ref.reopen.rfind("/proc/self/fd/", 0) == 0) {
    state->pathFd = fcntl(ref.pathFd, F_DUPFD_CLOEXEC, 0);
    if (state->pathFd < 0) return {-1, errno};
    state->reopen = "/proc/self/fd/" + std::to_string(state->pathFd);
  } else {
    state->reopen = ref.reopen;
  }
  std::thread opener;
  try {
    opener = std::thread([state] {
      int f;
      do {
        f = open(state->reopen.c_str(), O_RDONLY | O_CLOEXEC);
      } while (f < 0 && errno == EINTR);
      int e = f < 0 ? errno : 0;
      std::lock_guard<std::mutex> hold(state->lock);
      if (state->abandoned) {
        if (f >= 0) close(f);
      } else {
        state->fd = f;
        state->error = e;
      }
      state->done = true;
      state->changed.notify_all();
    });
  } catch (...) {
    return {-1, EAGAIN};
  }

  int gaveUp = 0;
  bool writerCame = false;
  {
    std::unique_lock<std::mutex> hold(state->lock);
    Deadline deadline(timeoutSeconds);
    const double slice = waiter.keepWaiting ? 0.005 : 0.05;
    while (!state->done) {
      if (deadline.Passed())
        gaveUp = ETIMEDOUT;
      else if (waiter.Cancelled())
        gaveUp = ECANCELED;
      // Looked at after the caller's answer: a peer that connected and ended
      // before it gave up has still connected.
      if (WriterCame(probe.fd)) {
        writerCame = true;
        gaveUp = 0;
        break;
      }
      if (gaveUp) break;
      state->changed.wait_for(hold, std::chrono::duration<double>(std::min(deadline.Remaining(), slice)));
    }
    // The helper may not have reached its open yet: keep releasing it until
    // it is back. Should that keep failing (no descriptors left), the helper
    // is left to finish on its own rather than hold the caller.
    Deadline release(2.0);
    while (!state->done && !release.Passed()) {
      hold.unlock();
      int w = open(state->reopen.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) close(w);
      hold.lock();
      if (!state->done) state->changed.wait_for(hold, std::chrono::milliseconds(1));
    }
    if (!state->done) {
      state->abandoned = true;
      hold.unlock();
      opener.detach();
      if (writerCame) return Finish(probe.Release());
      return {-1, gaveUp};
    }
  }
  opener.join();
  if (gaveUp || writerCame) {
    if (state->fd >= 0) close(state->fd);
    if (writerCame) return Finish(probe.Release());
    return {-1, gaveUp};
  }
  if (state->fd < 0) return {-1, state->error};
  return Finish(state->fd);
}

}  // namespace

// --- Runtime folder and FIFOs --------------------------------------------------

const std::string& RuntimeFolder() { return Runtime().path; }

int RuntimeFolderError() { return Runtime().error; }

int CreateFifo(std::string_view name, std::string& path) {
  if (!ValidFifoName(name)) return EINVAL;
  const RuntimeFolderState& runtime = Runtime();
  if (runtime.path.empty()) return runtime.error ? runtime.error : ENOENT;
  std::string full = runtime.path + "/" + std::string(name);
  if (mkfifo(full.c_str(), 0600) != 0) return errno;
  // The folder is ours alone; the mode only undoes a umask that took our access.
  if (chmod(full.c_str(), 0600) != 0) {
    int e = errno;
    unlink(full.c_str());
    return e;
  }
  path = std::move(full);
  return 0;
}

FdResult OpenFifo(const PathArg& path, FifoEnd end, double timeoutSeconds, KeepWaiting keepWaiting,
                  void* context) {
  FifoRef ref;
  if (int e = ref.Open(path)) return {-1, e};
  Waiter waiter{keepWaiting, context};
  return end == FifoEnd::Write ? OpenWriteEnd(ref, timeoutSeconds, waiter) : OpenReadEnd(ref, timeoutSeconds, waiter);
}

IoResult WriteWithTimeout(int fd, const void* data, size_t size, double timeoutSeconds) {
  IoResult r;
  if (fd < 0 || (!data && size)) {
    r.error = EBADF;
    return r;
  }
  if (!SetNonBlocking(fd)) {
    r.error = errno;
    return r;
  }
  SigpipeGuard guard;
  Deadline deadline(timeoutSeconds);
  const char* p = static_cast<const char*>(data);
  while (r.bytes < size) {
    ssize_t n = write(fd, p + r.bytes, size - r.bytes);
    if (n > 0) {
      r.bytes += static_cast<size_t>(n);
      continue;
    }
    int e = n < 0 ? errno : EAGAIN;
    if (e == EINTR) continue;
    if (e == EPIPE) guard.NoteBrokenPipe();
    if (e != EAGAIN && e != EWOULDBLOCK) {
      r.error = e;
      return r;
    }
    if (deadline.Passed()) {
      r.error = ETIMEDOUT;
      return r;
    }
    struct pollfd pfd = {fd, POLLOUT, 0};
    int k = poll(&pfd, 1, deadline.PollMs());
    if (k < 0 && errno != EINTR) {
      r.error = errno;
      return r;
    }
    // A reader that went away shows as POLLERR; the next write names it.
  }
  return r;
}

IoResult ReadWithTimeout(int fd, void* data, size_t size, double timeoutSeconds) {
  IoResult r;
  if (fd < 0 || (!data && size)) {
    r.error = EBADF;
    return r;
  }
  if (!SetNonBlocking(fd)) {
    r.error = errno;
    return r;
  }
  Deadline deadline(timeoutSeconds);
  char* p = static_cast<char*>(data);
  while (r.bytes < size) {
    ssize_t n = read(fd, p + r.bytes, size - r.bytes);
    if (n > 0) {
      r.bytes += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      r.endOfFile = true;
      return r;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      r.error = e;
      return r;
    }
    if (deadline.Passed()) {
      r.error = ETIMEDOUT;
      return r;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int k = poll(&pfd, 1, deadline.PollMs());
    if (k < 0 && errno != EINTR) {
      r.error = errno;
      return r;
    }
  }
  return r;
}

int WaitPipeDrained(int fd, double timeoutSeconds) {
  if (fd < 0) return EBADF;
  Deadline deadline(timeoutSeconds);
  Backoff backoff;
  for (;;) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0) return errno;
    if (queued == 0) return 0;
    struct pollfd pfd = {fd, POLLOUT, 0};
    if (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLERR)) return EPIPE;
    if (deadline.Passed()) return ETIMEDOUT;
    backoff.Sleep(deadline);
  }
}

long SetPipeCapacity(int fd, size_t bytes) {
  if (fd < 0) return -1;
  if (bytes <= static_cast<size_t>(0x7fffffff)) fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
  return fcntl(fd, F_GETPIPE_SZ);
}

void CloseDescriptor(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// --- Child processes ---------------------------------------------------------------

ChildProcess::~ChildProcess() {
  if (Running()) Wait(0);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), ended_(other.ended_), exitCode_(other.exitCode_) {
  other.pid_ = -1;
  other.ended_ = false;
  other.exitCode_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (Running()) Wait(0);
    pid_ = other.pid_;
    ended_ = other.ended_;
    exitCode_ = other.exitCode_;
    other.pid_ = -1;
    other.ended_ = false;
    other.exitCode_ = -1;
  }
  return *this;
}

int ChildProcess::Spawn(const PathArg& program, const std::vector<std::string>& arguments) {
  if (Running() && !Wait(0)) return EBUSY;
  if (!program.valid() || program.str().empty() || program.str()[0] != '/') return EINVAL;
  for (const std::string& a : arguments)
    if (a.find('\0') != std::string::npos) return EINVAL;

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child starts clean of our signal set-up: a host that ignores SIGPIPE
  // or blocks signals must not pass that on.
  posix_spawnattr_t attr;
  if (int e = posix_spawnattr_init(&attr)) return e;
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGTSTP,
                  SIGTTIN, SIGTTOU, SIGURG, SIGWINCH, SIGXFSZ})
    sigaddset(&defaults, sig);
  int e = posix_spawnattr_setsigmask(&attr, &mask);
  if (!e) e = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (!e) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (!e) e = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (e) return e;
  pid_ = pid;
  ended_ = false;
  exitCode_ = -1;
  return 0;
}

bool ChildProcess::Wait(double timeoutSeconds) {
  if (!Running()) return true;
  Deadline deadline(timeoutSeconds);
  Backoff backoff;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ended_ = true;
      if (WIFEXITED(status))
        exitCode_ = WEXITSTATUS(status);
      else if (WIFSIGNALED(status))
        exitCode_ = 128 + WTERMSIG(status);
      else
        exitCode_ = -1;
      return true;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      // Reaped elsewhere (or SIGCHLD ignored): it is gone, its status lost.
      ended_ = true;
      exitCode_ = -1;
      return true;
    }
    if (deadline.Passed()) return false;
    backoff.Sleep(deadline);
  }
}

void ChildProcess::Kill() {
  if (!Running()) return;
  kill(pid_, SIGKILL);
  // A killed process ends at once unless stuck in the kernel; do not wait
  // for ever even then.
  Wait(10.0);
}

}  // namespace platform
