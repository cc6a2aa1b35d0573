#pragma once
// Named pipes (FIFOs) and child processes.
//
// Every wait here has a time-out: a peer that never comes or never reads
// cannot hang the caller. Descriptors are close-on-exec, so children started
// here inherit only what they are given on purpose (their standard streams).
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Path.h"

namespace platform {

// --- Private runtime folder ---------------------------------------------------

// This process's private folder for named pipes (mode 0700, no trailing "/"),
// made on first use: a fresh folder in $XDG_RUNTIME_DIR when that is an
// absolute folder of ours closed to other users, else a fresh folder in the
// temporary folder. Removed at exit when it is empty. Empty when no folder
// could be made; RuntimeFolderError() then tells why.
const std::string& RuntimeFolder();
int RuntimeFolderError();

// --- Named pipes ---------------------------------------------------------------

// Creates a FIFO (mode 0600) named name inside RuntimeFolder() and puts its
// full path into path. The name must be a plain file name of letters, digits,
// "_", "-" and "." that does not begin with "."; an existing file of that
// name is never reused (EEXIST). Returns 0 or the errno of the failure.
int CreateFifo(std::string_view name, std::string& path);

enum class FifoEnd { Read, Write };

struct FdResult {
  int fd = -1;    // open descriptor, or -1
  int error = 0;  // errno when fd is -1: ETIMEDOUT when no peer came
};

// Asked every few milliseconds while OpenFifo waits; false ends the wait.
using KeepWaiting = bool (*)(void* context);

// Opens one end of the FIFO at path, waiting at most timeoutSeconds for
// another process (or thread) to open the other end, and only while
// keepWaiting (when given) answers true: ECANCELED otherwise. The descriptor
// comes back non-blocking and close-on-exec. A path that is not a FIFO gives
// EINVAL. Waiting on the read end needs the right to open the write end too
// (that is how a wait is ended), EACCES otherwise.
FdResult OpenFifo(const PathArg& path, FifoEnd end, double timeoutSeconds, KeepWaiting keepWaiting = nullptr,
                  void* context = nullptr);

struct IoResult {
  size_t bytes = 0;        // transferred before the call returned
  int error = 0;           // 0, ETIMEDOUT, EPIPE (reader gone) or another errno
  bool endOfFile = false;  // reading: the writer closed before size bytes came
};

// Writes size bytes, waiting at most timeoutSeconds in all. The descriptor is
// made non-blocking. A reader that has gone away gives EPIPE, never SIGPIPE.
IoResult WriteWithTimeout(int fd, const void* data, size_t size, double timeoutSeconds);

// Reads until size bytes came, the writer closed, an error or the time-out.
// The descriptor is made non-blocking.
IoResult ReadWithTimeout(int fd, void* data, size_t size, double timeoutSeconds);

// On the write end of a pipe: waits at most timeoutSeconds until the reader
// has taken everything written. Returns 0, ETIMEDOUT, EPIPE when the reader
// has gone, or another errno.
int WaitPipeDrained(int fd, double timeoutSeconds);

// Asks for a pipe buffer of at least bytes (the system may cap it). Returns
// the buffer size the pipe has afterwards, or -1 when it cannot be read.
long SetPipeCapacity(int fd, size_t bytes);

// Closes fd when it is valid and sets it to -1.
void CloseDescriptor(int& fd);

// --- Child processes -----------------------------------------------------------

// A child program started directly (posix_spawn), never through a shell and
// never looked up in $PATH. The destructor reaps a child that has ended and
// leaves a running one running; Kill ends it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program, an absolute path, with argv[0] = program and then each of
  // arguments, unchanged. The child gets this process's environment and
  // standard streams, an empty signal mask and default signal actions.
  // Returns 0 or the errno of the failure (EINVAL for a relative path or a
  // text holding a NUL, ENOENT for a missing program, EBUSY when this object
  // still holds a child that has not been reaped).
  int Spawn(const PathArg& program, const std::vector<std::string>& arguments);

  bool Started() const { return pid_ > 0; }
  pid_t Id() const { return pid_; }

  // Waits at most timeoutSeconds (0: just looks) for the child to end; true
  // when it has ended and been reaped (also true when nothing was started).
  bool Wait(double timeoutSeconds);

  // Ends the child with SIGKILL and reaps it.
  void Kill();

  bool Running() const { return pid_ > 0 && !ended_; }

  // After the child ended: its exit status, 128 + the signal that ended it,
  // or -1 when it could not be learned (another part of the process reaped
  // it). -1 while it runs.
  int ExitCode() const { return ended_ ? exitCode_ : -1; }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int exitCode_ = -1;
};

}  // namespace platform
