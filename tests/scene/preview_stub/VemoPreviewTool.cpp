// Stand-in for the preview program: connects to the core's two pipes in the
// order the core waits for them and records what it received.
//
// VEMO_PREVIEW_STUB_LOG names the record files:
//   <log>.pids  one line per start with the process id (appended)
//   <log>.args  the arguments, one per line
//   <log>       everything read from the forward pipe, written once it closed
// and it looks for:
//   <log>.go    made by the test to let a held program read
// VEMO_PREVIEW_STUB_MODE picks a way to misbehave:
//   exit                end before connecting
//   hang                never connect
//   forward-only        connect to the forward pipe only
//   exit-after-connect  connect to both pipes, then end
//   stall               connect to both, never read, end when the core closes
//   held                connect to both, read only once <log>.go exists
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Time.h"

namespace {

constexpr double kPatience = 60.0;
constexpr size_t kMostBytes = size_t{64} << 20;

void AppendLine(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

void Linger() {
  double end = platform::MonotonicSeconds() + kPatience;
  while (platform::MonotonicSeconds() < end) usleep(100000);
}

void WaitForFile(const std::string& path) {
  double end = platform::MonotonicSeconds() + kPatience;
  while (access(path.c_str(), F_OK) != 0 && platform::MonotonicSeconds() < end) usleep(1000);
}

// Waits, without reading, until the core closes its end.
void WaitForHangUp(int fd) {
  double end = platform::MonotonicSeconds() + kPatience;
  while (platform::MonotonicSeconds() < end) {
    struct pollfd p = {fd, 0, 0};
    if (poll(&p, 1, 100) > 0 && (p.revents & (POLLHUP | POLLERR))) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* logEnv = getenv("VEMO_PREVIEW_STUB_LOG");
  const char* modeEnv = getenv("VEMO_PREVIEW_STUB_MODE");
  const std::string log = logEnv ? logEnv : "";
  const std::string mode = modeEnv ? modeEnv : "";

  if (!log.empty()) {
    AppendLine(log + ".pids", std::to_string(getpid()));
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
    platform::WriteFileAtomic(log + ".args", args.data(), args.size());
  }
  if (argc != 2) return 2;
  const std::string base = argv[1];

  if (mode == "exit") return 3;
  if (mode == "hang") {
    Linger();
    return 0;
  }
  platform::FdResult forward = platform::OpenFifo(base + "_forward", platform::FifoEnd::Read, kPatience);
  if (forward.fd < 0) return 4;
  if (mode == "forward-only") {
    Linger();
    return 0;
  }
  platform::FdResult backward = platform::OpenFifo(base + "_backward", platform::FifoEnd::Write, kPatience);
  if (backward.fd < 0) return 5;
  if (mode == "exit-after-connect") return 0;
  if (mode == "stall") {
    WaitForHangUp(forward.fd);
    return 0;
  }
  if (mode == "held") WaitForFile(log + ".go");

  std::vector<uint8_t> received;
  std::vector<uint8_t> chunk(65536);
  for (;;) {
    platform::IoResult r = platform::ReadWithTimeout(forward.fd, chunk.data(), chunk.size(), kPatience);
    if (received.size() + r.bytes > kMostBytes) return 6;
    received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(r.bytes));
    if (r.endOfFile) break;
    if (r.error) return 7;
  }
  if (!log.empty() && !platform::WriteFileAtomic(log, received.data(), received.size()).ok()) return 8;
  return 0;
}
