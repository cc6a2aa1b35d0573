#include "VemoTracer/scene/PreviewPipe.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/Debug.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Time.h"

namespace {

constexpr size_t kPendingBufferBytes = size_t{4} << 20;
constexpr int kFlushAttempts = 100;

std::atomic<uint32_t> gPreviewAttempts{0};
alignas(64) uint8_t gPendingBuffer[kPendingBufferBytes];

// The program of the last connection. A program may stay open after its
// connection closed: it is left running and kept among the earlier ones, each
// reaped when we pass by after it ended.
struct PreviewProcessState {
  std::string forwardPipeName;
  std::string backwardPipeName;
  platform::ChildProcess tool;
  platform::ChildProcess earlierTools[8];
};

// Made on first use rather than by a static initialiser of this file.
PreviewProcessState& Shared() {
  static PreviewProcessState state;
  return state;
}

void ReapPreviewTools() {
  PreviewProcessState& s = Shared();
  s.tool.Wait(0);
  for (platform::ChildProcess& tool : s.earlierTools) tool.Wait(0);
}

// Makes room for a new program; when every slot still runs, the oldest is
// forgotten (it runs on, and the system reaps it when we exit).
void RetirePreviewTool() {
  ReapPreviewTools();
  PreviewProcessState& s = Shared();
  if (!s.tool.Running()) return;
  platform::ChildProcess* slot = std::find_if(std::begin(s.earlierTools), std::end(s.earlierTools),
                                              [](const platform::ChildProcess& t) { return !t.Running(); });
  if (slot == std::end(s.earlierTools)) {
    std::move(std::begin(s.earlierTools) + 1, std::end(s.earlierTools), std::begin(s.earlierTools));
    slot = std::end(s.earlierTools) - 1;
  }
  *slot = std::move(s.tool);
}

void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

void DebugPrint(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  platform::DebugOutput(std::string_view(text));
}

// The folder of the core library, cut after its last separator.
std::string ProgramPath(std::u16string_view corePath) {
  size_t cut = corePath.find_last_of(u"/\\");
  std::u16string_view folder = cut == std::u16string_view::npos ? std::u16string_view() : corePath.substr(0, cut + 1);
  return platform::ToSystemPath(folder) + "VemoPreviewTool";
}

bool PreviewToolRunning(void*) { return !Shared().tool.Wait(0); }

void RemovePipeNames() {
  PreviewProcessState& s = Shared();
  if (!s.forwardPipeName.empty()) unlink(s.forwardPipeName.c_str());
  if (!s.backwardPipeName.empty()) unlink(s.backwardPipeName.c_str());
}

}  // namespace

std::span<uint8_t> PreviewPendingBuffer() { return std::span<uint8_t>(gPendingBuffer, kPendingBufferBytes); }

bool StartPreviewTool(PreviewPipeState& pipe, std::u16string_view corePath, const PreviewPipeTimeouts& timeouts) {
  if (pipe.forwardPipe < 0) OpenPreviewPipe(pipe, corePath, timeouts);
  return pipe.forwardPipe >= 0;
}

void OpenPreviewPipe(PreviewPipeState& pipe, std::u16string_view corePath, const PreviewPipeTimeouts& timeouts) {
  uint32_t attempt = ++gPreviewAttempts;
  if (pipe.backwardPipe >= 0 || pipe.forwardPipe >= 0) return;
  RetirePreviewTool();

  // Fresh names on every attempt: a program still holding an old pipe never
  // meets the new connection.
  char base[64];
  snprintf(base, sizeof base, "vemo_pipe_%x_%x_%x", static_cast<unsigned>(getpid()), attempt,
           static_cast<uint32_t>(std::bit_cast<uint64_t>(platform::GetTimeSeconds())));
  const std::string folder = platform::RuntimeFolder() + "/";
  PreviewProcessState& shared = Shared();
  shared.forwardPipeName.clear();
  shared.backwardPipeName.clear();

  std::string name = std::string(base) + "_forward";
  if (int e = platform::CreateFifo(name, shared.forwardPipeName)) {
    DebugPrint("Creation of pipe 1 <%s> failed : errorcode == %x\n", (folder + name).c_str(), e);
    return;
  }
  name = std::string(base) + "_backward";
  if (int e = platform::CreateFifo(name, shared.backwardPipeName)) {
    DebugPrint("Creation of pipe 2 <%s> failed : errorcode == %x\n", (folder + name).c_str(), e);
    RemovePipeNames();
    pipe.backwardPipe = -1;
    pipe.forwardPipe = -1;
    return;
  }

  char message[256];
  message[0] = 0;
  int forward = -1;
  int backward = -1;
  // The program is started directly with the base path as its one argument:
  // no shell ever sees the core's folder.
  if (int e = shared.tool.Spawn(ProgramPath(corePath), {folder + base})) {
    snprintf(message, sizeof message, "Creation of client failed : errorcode == %x\n", e);
  } else {
    // A program that ends before it connects ends the wait at once.
    platform::FdResult f = platform::OpenFifo(shared.forwardPipeName, platform::FifoEnd::Write,
                                              timeouts.forwardConnectSeconds, PreviewToolRunning, nullptr);
    if (f.fd < 0) {
      snprintf(message, sizeof message, "Connection to pipe failed : errorcode == %x\n", f.error);
    } else {
      forward = f.fd;
      platform::FdResult b = platform::OpenFifo(shared.backwardPipeName, platform::FifoEnd::Read,
                                                timeouts.backwardConnectSeconds, PreviewToolRunning, nullptr);
      if (b.fd < 0) {
        platform::CloseDescriptor(forward);
        snprintf(message, sizeof message, "Connection to pipe 2 failed : errorcode == %x\n", b.error);
      } else {
        backward = b.fd;
      }
    }
    // A program that did not connect in time is not left behind.
    if (backward < 0) shared.tool.Kill();
  }
  // Both ends are connected or given up: the names are needed no more.
  RemovePipeNames();

  if (backward < 0) {
    platform::CloseDescriptor(forward);
    pipe.backwardPipe = -1;
    pipe.forwardPipe = -1;
    platform::DebugOutput(std::string_view(message));
    return;
  }
  platform::SetPipeCapacity(forward, kPreviewPipeBufferBytes);
  pipe.forwardPipe = forward;
  pipe.backwardPipe = backward;
  pipe.pendingPreviewBytes = 0;
}

void ClosePreviewPipe(PreviewPipeState& pipe, const PreviewPipeTimeouts& timeouts) {
  platform::CloseDescriptor(pipe.backwardPipe);
  if (pipe.forwardPipe >= 0) {
    FlushPipe(pipe, timeouts);
    // Gives the program its chance to read the rest before the end of stream.
    if (pipe.forwardPipe >= 0) platform::WaitPipeDrained(pipe.forwardPipe, timeouts.drainSeconds);
    platform::CloseDescriptor(pipe.forwardPipe);
  }
  ReapPreviewTools();
}

bool FlushPipe(PreviewPipeState& pipe, const PreviewPipeTimeouts& timeouts) {
  if (pipe.forwardPipe < 0) return false;
  const size_t pending = std::min<size_t>(pipe.pendingPreviewBytes, kPendingBufferBytes);
  size_t sent = 0;
  int failures = 0;
  while (sent < pending) {
    size_t piece = std::min(pending - sent, kPreviewPipeBufferBytes);
    platform::IoResult r = platform::WriteWithTimeout(pipe.forwardPipe, gPendingBuffer + sent, piece,
                                                      timeouts.writeSeconds);
    sent += r.bytes;
    if (r.bytes > 0) {
      platform::WaitPipeDrained(pipe.forwardPipe, timeouts.drainSeconds);
      continue;
    }
    DebugPrint("FlushPipe failed with %x\n", r.error);
    if (++failures == kFlushAttempts) {
      // The program is gone or stuck: drop the rest and close the connection.
      platform::CloseDescriptor(pipe.backwardPipe);
      platform::CloseDescriptor(pipe.forwardPipe);
      break;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(timeouts.retryPauseSeconds));
  }
  pipe.pendingPreviewBytes = 0;
  if (failures > 0 && sent == pending) platform::DebugOutput(std::string_view("FlushPipe : finally OK\n"));
  return true;
}
