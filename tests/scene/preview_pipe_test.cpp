#include "VemoTracer/scene/PreviewPipe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/Time.h"
#include "platform/Utf.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Bounds the waits for a state the stand-in program reaches on its own: only
// a program that never gets there meets it, however starved the machine.
constexpr double kPatience = 60.0;

PreviewPipeTimeouts Patient() {
  PreviewPipeTimeouts t;
  t.forwardConnectSeconds = kPatience;
  t.backwardConnectSeconds = kPatience;
  t.writeSeconds = kPatience;
  t.drainSeconds = kPatience;
  return t;
}

std::string StubFolder() {
#ifdef VEMO_PREVIEW_STUB_DIR
  return VEMO_PREVIEW_STUB_DIR;
#else
  return platform::ModuleFolderOf(reinterpret_cast<const void*>(&StubFolder)) + "preview_stub/";
#endif
}

std::optional<std::string> ReadText(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!platform::ReadWholeFile(path, bytes).ok()) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

std::optional<std::string> WaitForFile(const std::string& path, double seconds) {
  double end = platform::MonotonicSeconds() + seconds;
  for (;;) {
    if (auto text = ReadText(path)) return text;
    if (platform::MonotonicSeconds() > end) return std::nullopt;
    usleep(5000);
  }
}

// The state letter of /proc/<pid>/stat, or 0 when there is no such process.
// Read with stdio: the platform layer trusts the file size, which /proc
// gives as 0.
char ProcessState(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char line[512] = {};
  size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  std::string stat(line, n);
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// True once the process has ended (gone, or ended and not yet reaped). The
// stubs are children of this process: one that can be waited for has no
// thread left and every descriptor closed, which a leader already shown as a
// zombie need not (its other threads may still hold the pipe ends).
bool ProcessEnded(pid_t pid, double seconds) {
  double end = platform::MonotonicSeconds() + seconds;
  for (;;) {
    siginfo_t info{};
    const int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) return true;
    if (r != 0 && errno == ECHILD && ProcessState(pid) == 0) return true;  // reaped already
    if (platform::MonotonicSeconds() > end) return false;
    usleep(5000);
  }
}

// This process's children, running or ended and not yet reaped.
std::vector<pid_t> ChildProcesses() {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (!proc) return children;
  const std::string self = std::to_string(getpid());
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    FILE* f = fopen(("/proc/" + std::string(e->d_name) + "/stat").c_str(), "r");
    if (!f) continue;
    char line[512] = {};
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    std::string stat(line, n);
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    size_t at = close + 4;  // past ") S "
    if (stat.substr(at, stat.find(' ', at) - at) == self) children.push_back(std::stoi(e->d_name));
  }
  closedir(proc);
  std::sort(children.begin(), children.end());
  return children;
}

// Standard error, taken over while the tap lives and read by a thread as it
// comes, so a test can act on a report at the moment the code makes it. A
// program started meanwhile would hold the tap open: start none.
class StderrTap {
 public:
  StderrTap(std::string trigger, std::function<void()> action) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    fflush(stderr);
    saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0], trigger = std::move(trigger), action = std::move(action)] {
      char buffer[4096];
      bool acted = false;
      for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text_.append(buffer, static_cast<size_t>(n));
        if (!acted && text_.find(trigger) != std::string::npos) {
          acted = true;
          action();
        }
      }
      close(fd);
    });
  }
  ~StderrTap() { Finish(); }

  // Gives standard error back; everything written to it meanwhile.
  std::string Finish() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

std::vector<std::string> PipeNamesLeft() {
  std::vector<std::string> names;
  platform::ScanFolder(platform::RuntimeFolder(), false, [&](const platform::FolderEntry& e) {
    if (e.name.find("vemo_pipe_") == 0) names.emplace_back(e.name);
    return platform::ScanAction::Continue;
  });
  return names;
}

void FillPattern(size_t n) {
  std::span<uint8_t> buffer = PreviewPendingBuffer();
  for (size_t i = 0; i < n && i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>((i * 131) ^ (i >> 11));
}

std::string Pattern(size_t n) {
  std::span<uint8_t> buffer = PreviewPendingBuffer();
  return std::string(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
}

std::string Repeated(const std::string& line, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += line;
  return s;
}

class PreviewPipeTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = platform::TempFolder() + "vemo-preview-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    scratch_ = templ;
    log_ = scratch_ + "/stub";
    setenv("VEMO_PREVIEW_STUB_LOG", log_.c_str(), 1);
    unsetenv("VEMO_PREVIEW_STUB_MODE");
    struct stat st;
    ASSERT_EQ(stat((StubFolder() + "VemoPreviewTool").c_str(), &st), 0) << "stand-in preview program not built";
    corePath_ = platform::Utf8ToUtf16(StubFolder() + "libVemoTracerAVX.so");
  }

  void TearDown() override {
    // A program records what it got once the pipe is closed: let it finish
    // before its records are removed. A held one is let go first.
    LetGo();
    ClosePreviewPipe(pipe_, Patient());
    for (pid_t pid : StubPids()) ProcessEnded(pid, kPatience);
    unsetenv("VEMO_PREVIEW_STUB_LOG");
    unsetenv("VEMO_PREVIEW_STUB_MODE");
    ForgetStubRecords();
    rmdir(scratch_.c_str());
  }

  void ForgetStubRecords() {
    for (const char* suffix : {"", ".args", ".pids", ".go"}) unlink((log_ + suffix).c_str());
  }

  // Lets a held program read.
  void LetGo() {
    if (log_.empty()) return;
    int fd = open((log_ + ".go").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }

  std::vector<pid_t> StubPids() {
    std::vector<pid_t> pids;
    std::string text = ReadText(log_ + ".pids").value_or("");
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      pids.push_back(static_cast<pid_t>(std::stol(text.substr(at, end - at))));
      at = end + 1;
    }
    return pids;
  }

  std::string scratch_;
  std::string log_;
  std::u16string corePath_;
  PreviewPipeState pipe_;
};

TEST_F(PreviewPipeTest, StartConnectsOnceAndCloseEndsTheProgram) {
  CaptureStderr();
  ASSERT_TRUE(StartPreviewTool(pipe_, corePath_, Patient()));
  EXPECT_GE(pipe_.forwardPipe, 0);
  EXPECT_GE(pipe_.backwardPipe, 0);
  EXPECT_EQ(pipe_.pendingPreviewBytes, 0u);

  // The program got the base path of the pipes, whose names are gone again.
  std::string args = ReadText(log_ + ".args").value_or("");
  char pid[16];
  snprintf(pid, sizeof pid, "%x", static_cast<unsigned>(getpid()));
  EXPECT_TRUE(std::regex_match(args, std::regex(platform::RuntimeFolder() + "/vemo_pipe_" + pid +
                                                "_[0-9a-f]+_[0-9a-f]+\n")))
      << args;
  EXPECT_TRUE(PipeNamesLeft().empty());

  // Open already: nothing new starts.
  PreviewPipeState before = pipe_;
  EXPECT_TRUE(StartPreviewTool(pipe_, corePath_, Patient()));
  EXPECT_EQ(pipe_.forwardPipe, before.forwardPipe);
  EXPECT_EQ(pipe_.backwardPipe, before.backwardPipe);
  std::vector<pid_t> pids = StubPids();
  ASSERT_EQ(pids.size(), 1u);

  // Closing ends the stream: the program records it and ends.
  ClosePreviewPipe(pipe_, Patient());
  EXPECT_EQ(pipe_.forwardPipe, -1);
  EXPECT_EQ(pipe_.backwardPipe, -1);
  EXPECT_EQ(WaitForFile(log_, kPatience), "");
  EXPECT_TRUE(ProcessEnded(pids[0], kPatience));

  // Closed: closing again does nothing and there is nothing to flush.
  ClosePreviewPipe(pipe_, Patient());
  EXPECT_EQ(pipe_.forwardPipe, -1);
  EXPECT_FALSE(FlushPipe(pipe_, Patient()));

  // The next connection uses fresh names.
  ASSERT_TRUE(StartPreviewTool(pipe_, corePath_, Patient()));
  EXPECT_NE(ReadText(log_ + ".args").value_or(""), args);
  EXPECT_EQ(StubPids().size(), 2u);
  ClosePreviewPipe(pipe_, Patient());
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(PreviewPipeTest, FlushDeliversThePendingBytesExactly) {
  const size_t capacity = PreviewPendingBuffer().size();
  FillPattern(capacity);
  struct Case {
    uint32_t pending;
    size_t delivered;
  } cases[] = {
      {1, 1},
      {1048576, 1048576},  // one whole piece
      {3 * 1048576 + 12345, 3 * 1048576 + 12345},
      {UINT32_MAX, capacity},  // never past the buffer
  };
  CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    ForgetStubRecords();
    ASSERT_TRUE(StartPreviewTool(pipe_, corePath_, Patient()));
    pipe_.pendingPreviewBytes = c.pending;
    ClosePreviewPipe(pipe_, Patient());
    EXPECT_EQ(pipe_.pendingPreviewBytes, 0u);
    EXPECT_EQ(pipe_.forwardPipe, -1);
    std::optional<std::string> got = WaitForFile(log_, kPatience);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), c.delivered);
    EXPECT_TRUE(*got == Pattern(c.delivered));
  }
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(PreviewPipeTest, FlushRetriesUntilAHeldProgramReads) {
  // The program reads only once a write has failed: the first write fills
  // the pipe and the next one waits in vain, whatever the load.
  setenv("VEMO_PREVIEW_STUB_MODE", "held", 1);
  const size_t n = 3 * 1048576;
  FillPattern(n);
  ASSERT_TRUE(StartPreviewTool(pipe_, corePath_, Patient()));
  pipe_.pendingPreviewBytes = n;
  PreviewPipeTimeouts timeouts = Patient();
  timeouts.writeSeconds = 0.25;
  timeouts.drainSeconds = 0.0;
  StderrTap tap("FlushPipe failed", [this] { LetGo(); });
  bool flushed = FlushPipe(pipe_, timeouts);
  std::string err = tap.Finish();
  EXPECT_TRUE(flushed);
  EXPECT_GE(pipe_.forwardPipe, 0);
  EXPECT_EQ(pipe_.pendingPreviewBytes, 0u);
  ClosePreviewPipe(pipe_, Patient());

  // Only the program being starved can add failures after the first.
  EXPECT_TRUE(std::regex_match(err, std::regex("(FlushPipe failed with 6e\n)+FlushPipe : finally OK\n"))) << err;
  std::optional<std::string> got = WaitForFile(log_, kPatience);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), n);
  EXPECT_TRUE(*got == Pattern(n));
}

TEST_F(PreviewPipeTest, FlushGivesUpOnAProgramThatStopsReading) {
  struct Case {
    const char* mode;
    const char* failure;
  } cases[] = {
      {"exit-after-connect", "FlushPipe failed with 20\n"},  // EPIPE, and no SIGPIPE
      {"stall", "FlushPipe failed with 6e\n"},               // ETIMEDOUT
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ForgetStubRecords();
    setenv("VEMO_PREVIEW_STUB_MODE", c.mode, 1);
    ASSERT_TRUE(StartPreviewTool(pipe_, corePath_, Patient()));
    std::vector<pid_t> pids = StubPids();
    ASSERT_EQ(pids.size(), 1u);
    if (std::string(c.mode) == "exit-after-connect") {
      ASSERT_TRUE(ProcessEnded(pids[0], kPatience));
    }

    // More than the pipe holds, to a program that never reads: every write
    // after the pipe is full fails, so the attempts are counted exactly.
    pipe_.pendingPreviewBytes = 3 * 1048576;
    PreviewPipeTimeouts impatient = Patient();
    impatient.writeSeconds = 0.001;
    impatient.drainSeconds = 0.0;
    impatient.retryPauseSeconds = 0.0;
    CaptureStderr();
    EXPECT_TRUE(FlushPipe(pipe_, impatient));
    EXPECT_EQ(GetCapturedStderr(), Repeated(c.failure, 100));
    EXPECT_EQ(pipe_.forwardPipe, -1);
    EXPECT_EQ(pipe_.backwardPipe, -1);
    EXPECT_EQ(pipe_.pendingPreviewBytes, 0u);
    // The connection is closed, so a stalled program sees the hang-up.
    EXPECT_TRUE(ProcessEnded(pids[0], kPatience));
  }
}

TEST_F(PreviewPipeTest, MissingProgramFailsAtOnce) {
  // The start itself fails, before any wait for a connection.
  struct Case {
    std::u16string corePath;
    const char* message;
  } cases[] = {
      {platform::Utf8ToUtf16(scratch_ + "/libVemoTracerAVX.so"), "Creation of client failed : errorcode == 2\n"},
      {u"libVemoTracerAVX.so", "Creation of client failed : errorcode == 16\n"},  // no folder: EINVAL
      {u"", "Creation of client failed : errorcode == 16\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.corePath));
    CaptureStderr();
    EXPECT_FALSE(StartPreviewTool(pipe_, c.corePath, Patient()));
    EXPECT_EQ(GetCapturedStderr(), c.message);
    EXPECT_EQ(pipe_.forwardPipe, -1);
    EXPECT_EQ(pipe_.backwardPipe, -1);
    EXPECT_TRUE(PipeNamesLeft().empty());
  }
}

TEST_F(PreviewPipeTest, ProgramThatDoesNotConnectIsGivenUp) {
  // Each wait the program meets is patient and the one it fails is short,
  // so which one fails does not depend on how soon the program runs.
  struct Case {
    const char* mode;
    double forwardSeconds;
    double backwardSeconds;
    const char* message;
    double atLeast;  // the limit that ran out, never cut short
  } cases[] = {
      {"hang", 0.3, kPatience, "Connection to pipe failed : errorcode == 6e\n", 0.3},
      {"forward-only", kPatience, 0.3, "Connection to pipe 2 failed : errorcode == 6e\n", 0.3},
      // A program that ends is not waited for: ECANCELED, not the time-out.
      {"exit", kPatience, kPatience, "Connection to pipe failed : errorcode == 7d\n", 0.0},
  };
  const std::vector<pid_t> children = ChildProcesses();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ForgetStubRecords();
    setenv("VEMO_PREVIEW_STUB_MODE", c.mode, 1);
    PreviewPipeTimeouts timeouts = Patient();
    timeouts.forwardConnectSeconds = c.forwardSeconds;
    timeouts.backwardConnectSeconds = c.backwardSeconds;
    CaptureStderr();
    double start = platform::MonotonicSeconds();
    EXPECT_FALSE(StartPreviewTool(pipe_, corePath_, timeouts));
    double took = platform::MonotonicSeconds() - start;
    EXPECT_EQ(GetCapturedStderr(), c.message);
    EXPECT_GE(took, c.atLeast);
    EXPECT_EQ(pipe_.forwardPipe, -1);
    EXPECT_EQ(pipe_.backwardPipe, -1);
    EXPECT_TRUE(PipeNamesLeft().empty());
    // The program was ended and reaped, not left behind, even one killed
    // before it got to record itself.
    EXPECT_EQ(ChildProcesses(), children);
  }
  // A later attempt starts afresh.
  unsetenv("VEMO_PREVIEW_STUB_MODE");
  EXPECT_TRUE(StartPreviewTool(pipe_, corePath_, Patient()));
}

TEST_F(PreviewPipeTest, CoreFolderIsNeverReadByAShell) {
  // The program in a folder whose name a shell would split, expand or run.
  std::string folder = scratch_ + "/core dir;$(false)&`false`|'\"*";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::string program = folder + "/VemoPreviewTool";
  std::vector<uint8_t> image;
  ASSERT_TRUE(platform::ReadWholeFile(StubFolder() + "VemoPreviewTool", image).ok());
  ASSERT_TRUE(platform::WriteFileAtomic(program, image.data(), image.size()).ok());
  ASSERT_EQ(chmod(program.c_str(), 0700), 0);

  CaptureStderr();
  EXPECT_TRUE(StartPreviewTool(pipe_, platform::Utf8ToUtf16(folder + "/libVemoTracerAVX.so"), Patient()));
  ClosePreviewPipe(pipe_, Patient());
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(WaitForFile(log_, kPatience), "");
  unlink(program.c_str());
  rmdir(folder.c_str());
}

}  // namespace
