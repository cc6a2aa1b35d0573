#pragma once
// The connection to the preview program VemoPreviewTool, which lies next to
// the core library: a forward pipe the core writes to and a backward pipe the
// preview program writes to. The program gets the pipes' common base path as
// its one argument and opens base + "_forward" for reading, then
// base + "_backward" for writing. Failures go to the debugger output only.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// What the renderer object keeps of the connection.
struct PreviewPipeState {
  int32_t backwardPipe = -1;  // read end; -1 when closed
  int32_t forwardPipe = -1;   // write end; -1 when closed
  uint32_t pendingPreviewBytes = 0;
};

// Every wait has a limit, so a preview program that hangs cannot hold up the
// host's thread for long.
struct PreviewPipeTimeouts {
  double forwardConnectSeconds = 10.0;   // for the program to open the forward pipe
  double backwardConnectSeconds = 10.0;  // then for it to open the backward pipe
  double writeSeconds = 0.1;             // for one write of FlushPipe to make progress
  double drainSeconds = 1.0;             // for the program to read what was written
  double retryPauseSeconds = 0.01;       // before FlushPipe tries a failed write again
};

inline constexpr size_t kPreviewPipeBufferBytes = 1048576;

// Opens the connection unless the forward pipe is open; true when it is open
// afterwards. corePath is the core library's own file; the program is
// "VemoPreviewTool" in its folder.
bool StartPreviewTool(PreviewPipeState& pipe, std::u16string_view corePath,
                      const PreviewPipeTimeouts& timeouts = {});

// Counts the attempt, then, when both pipes are closed, creates them under
// fresh names, starts the program and waits for it to connect to both.
void OpenPreviewPipe(PreviewPipeState& pipe, std::u16string_view corePath,
                     const PreviewPipeTimeouts& timeouts = {});

// Closes the backward pipe; flushes and closes the forward pipe.
void ClosePreviewPipe(PreviewPipeState& pipe, const PreviewPipeTimeouts& timeouts = {});

// Writes the pending bytes of the pending buffer to the forward pipe and sets
// the count to 0; gives up, drops the rest and closes the connection after
// 100 failed writes. False when the forward pipe was closed on entry, true
// otherwise; the forward pipe is still open when everything went.
bool FlushPipe(PreviewPipeState& pipe, const PreviewPipeTimeouts& timeouts = {});

// The process-wide pending buffer FlushPipe sends from; a pending count above
// its size is cut to it.
std::span<uint8_t> PreviewPendingBuffer();
