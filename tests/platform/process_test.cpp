#include "platform/Process.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/Time.h"

namespace {

using platform::ChildProcess;
using platform::FifoEnd;

// A fresh folder under the temporary folder, removed with its files.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string templ = platform::TempFolder() + "vemo-proc-test-XXXXXX";
    if (mkdtemp(templ.data())) path_ = templ;
  }
  ~ScratchFolder() {
    if (path_.empty()) return;
    // A folder is listed before its contents: remove in reverse order.
    std::vector<std::string> entries;
    platform::ScanFolder(path_, true, [&](const platform::FolderEntry& e) {
      entries.emplace_back(e.path);
      return platform::ScanAction::Continue;
    });
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) remove(it->c_str());
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    platform::ScanFolder(path_, false, [&](const platform::FolderEntry& e) {
      names.emplace(e.name);
      return platform::ScanAction::Continue;
    });
    return names;
  }

 private:
  std::string path_;
};

// A FIFO in the runtime folder, removed at the end of the test.
class TestFifo {
 public:
  explicit TestFifo(const std::string& name) { error_ = platform::CreateFifo(name, path_); }
  ~TestFifo() {
    if (!error_) unlink(path_.c_str());
  }
  int error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int error_ = 0;
};

// Both ends of one FIFO, opened by this process.
struct ConnectedFifo {
  explicit ConnectedFifo(const std::string& name) : fifo(name) {
    std::thread opener([&] { reader = platform::OpenFifo(fifo.path(), FifoEnd::Read, 5.0).fd; });
    writer = platform::OpenFifo(fifo.path(), FifoEnd::Write, 5.0).fd;
    opener.join();
  }
  ~ConnectedFifo() {
    platform::CloseDescriptor(reader);
    platform::CloseDescriptor(writer);
  }
  TestFifo fifo;
  int reader = -1;
  int writer = -1;
};

// --- Child processes ---------------------------------------------------------------

TEST(Process, SpawnedProgramsReportTheirExitCodes) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {"/bin/true", {}, 0},
      {"/bin/false", {}, 1},
      {"/bin/sh", {"-c", "exit 42"}, 42},
      {"/bin/sh", {"-c", "kill -TERM $$"}, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ChildProcess child;
    ASSERT_EQ(child.Spawn(c.program, c.args), 0);
    EXPECT_GT(child.Id(), 0);
    ASSERT_TRUE(child.Wait(10.0));
    EXPECT_FALSE(child.Running());
    EXPECT_EQ(child.ExitCode(), c.exitCode);
  }
}

TEST(Process, WaitTimesOutOnARunningChildAndKillEndsIt) {
  ChildProcess child;
  ASSERT_EQ(child.Spawn("/bin/sleep", {"30"}), 0);
  double start = platform::MonotonicSeconds();
  EXPECT_FALSE(child.Wait(0.2));
  double waited = platform::MonotonicSeconds() - start;
  EXPECT_GE(waited, 0.2);
  EXPECT_LT(waited, 2.0);
  EXPECT_TRUE(child.Running());
  EXPECT_EQ(child.ExitCode(), -1);
  EXPECT_EQ(child.Spawn("/bin/true", {}), EBUSY);

  child.Kill();
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.ExitCode(), 128 + SIGKILL);
  EXPECT_TRUE(child.Wait(0));
  // An ended child may be replaced by a new one.
  ASSERT_EQ(child.Spawn("/bin/true", {}), 0);
  EXPECT_TRUE(child.Wait(10.0));
  EXPECT_EQ(child.ExitCode(), 0);
}

TEST(Process, OnlyAbsolutePathsOfRunnableProgramsAreStarted) {
  ScratchFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string plain = scratch.path() + "/not-a-program";
  ASSERT_TRUE(platform::WriteFileAtomic(plain, "#!/bin/sh\n", 10).ok());
  chmod(plain.c_str(), 0644);

  struct Case {
    std::string program;
    std::vector<std::string> args;
    int error;
  } cases[] = {
      {"true", {}, EINVAL},  // no $PATH look-up
      {"bin/true", {}, EINVAL},
      {"", {}, EINVAL},
      {"/nonexistent/VemoPreviewTool", {}, ENOENT},
      {"/bin/true", {std::string("a\0b", 3)}, EINVAL},
      {plain, {}, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ChildProcess child;
    EXPECT_EQ(child.Spawn(c.program, c.args), c.error);
    EXPECT_FALSE(child.Started());
    EXPECT_TRUE(child.Wait(0));
  }
}

TEST(Process, ArgumentsReachTheChildUnchanged) {
  ScratchFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string& dir = scratch.path();
  std::string source = dir + "/source";
  ASSERT_TRUE(platform::WriteFileAtomic(source, "payload", 7).ok());

  // cp makes a file of exactly the name it was given; a shell would have
  // expanded, split or cut these names.
  const std::vector<std::string> names = {
      "with space", "semi;colon && echo x", "$(echo x)", "`echo y`", "star*",
      "quote'\"back\\slash", "new\nline", "-dash", "$HOME", "|pipe>redirect<", "#hash",
  };
  std::set<std::string> expected = {"source"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ChildProcess child;
    ASSERT_EQ(child.Spawn("/bin/cp", {"--", source, dir + "/" + name}), 0);
    ASSERT_TRUE(child.Wait(10.0));
    EXPECT_EQ(child.ExitCode(), 0);
    // Read without the platform layer, which takes "\\" for a separator.
    std::string copy(16, '\0');
    if (FILE* f = fopen((dir + "/" + name).c_str(), "rb")) {
      copy.resize(fread(copy.data(), 1, copy.size(), f));
      fclose(f);
    }
    EXPECT_EQ(copy, "payload");
    expected.insert(name);
  }
  EXPECT_EQ(scratch.Names(), expected);
}

// --- Runtime folder and FIFOs --------------------------------------------------

TEST(Fifo, CreatedPrivatelyUnderUniqueNames) {
  const std::string& folder = platform::RuntimeFolder();
  ASSERT_FALSE(folder.empty()) << platform::RuntimeFolderError();
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());

  TestFifo fifo("vemo_test_fifo");
  ASSERT_EQ(fifo.error(), 0);
  EXPECT_EQ(fifo.path(), folder + "/vemo_test_fifo");
  ASSERT_EQ(lstat(fifo.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string again = "untouched";
  EXPECT_EQ(platform::CreateFifo("vemo_test_fifo", again), EEXIST);
  EXPECT_EQ(again, "untouched");

  const std::string bad[] = {
      "", ".", "..", ".hidden", "a/b", "../escape", "/abs", "a b", "a;b", "a$b", "a\\b",
      std::string("a\0b", 3), std::string(201, 'x'),
  };
  for (const std::string& name : bad) {
    SCOPED_TRACE(name);
    std::string path;
    EXPECT_EQ(platform::CreateFifo(name, path), EINVAL);
    EXPECT_TRUE(path.empty());
  }
}

// The folder is chosen once per process, so each choice is made in a fresh
// one. Those children run this test again from its start and take the
// parent's folders from the environment.
TEST(Fifo, RuntimeFolderUsesXdgOnlyWhenItIsPrivate) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<ScratchFolder> scratch;
  std::string base;
  if (const char* inherited = getenv("VEMO_TEST_RUNTIME_BASE")) {
    base = inherited;
  } else {
    scratch = std::make_unique<ScratchFolder>();
    base = scratch->path();
    ASSERT_FALSE(base.empty());
    ASSERT_EQ(mkdir((base + "/xdg").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + "/tmp").c_str(), 0700), 0);
    setenv("VEMO_TEST_RUNTIME_BASE", base.c_str(), 1);
  }
  std::string xdg = base + "/xdg";
  std::string tmp = base + "/tmp";

  auto under = [](const std::string& folder, const std::string& base) {
    return folder.rfind(base + "/vemo-", 0) == 0 && folder.size() == base.size() + 12;
  };
  EXPECT_EXIT(
      {
        setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
        setenv("TMPDIR", tmp.c_str(), 1);
        exit(under(platform::RuntimeFolder(), xdg) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");

  ASSERT_EQ(chmod(xdg.c_str(), 0755), 0);  // open to others: not used
  EXPECT_EXIT(
      {
        setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
        setenv("TMPDIR", tmp.c_str(), 1);
        exit(under(platform::RuntimeFolder(), tmp) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
        setenv("TMPDIR", tmp.c_str(), 1);
        exit(under(platform::RuntimeFolder(), tmp) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  unsetenv("VEMO_TEST_RUNTIME_BASE");
  // Each child removed its empty folder when it ended.
  std::vector<std::string> left;
  platform::ScanFolder(tmp, false, [&](const platform::FolderEntry& e) {
    left.emplace_back(e.name);
    return platform::ScanAction::Continue;
  });
  EXPECT_TRUE(left.empty());
}

TEST(Fifo, OpeningWithoutPeerTimesOut) {
  TestFifo fifo("vemo_test_lonely");
  ASSERT_EQ(fifo.error(), 0);
  for (FifoEnd end : {FifoEnd::Read, FifoEnd::Write}) {
    SCOPED_TRACE(end == FifoEnd::Read ? "read end" : "write end");
    double start = platform::MonotonicSeconds();
    platform::FdResult r = platform::OpenFifo(fifo.path(), end, 0.2);
    double waited = platform::MonotonicSeconds() - start;
    EXPECT_EQ(r.fd, -1);
    EXPECT_EQ(r.error, ETIMEDOUT);
    EXPECT_GE(waited, 0.2);
    EXPECT_LT(waited, 3.0);
  }
  // Nothing was left holding the read end open.
  EXPECT_EQ(platform::OpenFifo(fifo.path(), FifoEnd::Write, 0).error, ETIMEDOUT);
  // A read end we could not release is not waited on at all (root may
  // open anything, so only others see this).
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(fifo.path().c_str(), 0400), 0);
    EXPECT_EQ(platform::OpenFifo(fifo.path(), FifoEnd::Read, 10.0).error, EACCES);
  }

  ScratchFolder scratch;
  std::string plain = scratch.path() + "/plain";
  ASSERT_TRUE(platform::WriteFileAtomic(plain, "x", 1).ok());
  EXPECT_EQ(platform::OpenFifo(plain, FifoEnd::Read, 0.1).error, EINVAL);
  EXPECT_EQ(platform::OpenFifo(plain, FifoEnd::Write, 0.1).error, EINVAL);
  EXPECT_EQ(platform::OpenFifo(scratch.path(), FifoEnd::Read, 0.1).error, EINVAL);
  EXPECT_EQ(platform::OpenFifo(scratch.path() + "/missing", FifoEnd::Write, 0.1).error, ENOENT);
}

TEST(Fifo, OpeningStopsWaitingWhenTheCallerGivesUp) {
  TestFifo fifo("vemo_test_given_up");
  ASSERT_EQ(fifo.error(), 0);
  for (FifoEnd end : {FifoEnd::Read, FifoEnd::Write}) {
    SCOPED_TRACE(end == FifoEnd::Read ? "read end" : "write end");
    int asked = 0;
    auto fewTimes = [](void* context) { return ++*static_cast<int*>(context) < 5; };
    double start = platform::MonotonicSeconds();
    platform::FdResult r = platform::OpenFifo(fifo.path(), end, 30.0, fewTimes, &asked);
    EXPECT_LT(platform::MonotonicSeconds() - start, 5.0);
    EXPECT_EQ(r.fd, -1);
    EXPECT_EQ(r.error, ECANCELED);
    EXPECT_EQ(asked, 5);
  }
}

TEST(Fifo, BytesRoundTripThroughAChild) {
  TestFifo in("vemo_test_in");
  TestFifo out("vemo_test_out");
  ASSERT_EQ(in.error(), 0);
  ASSERT_EQ(out.error(), 0);
  ChildProcess copier;
  ASSERT_EQ(copier.Spawn("/bin/dd", {"if=" + in.path(), "of=" + out.path(), "bs=4096", "status=none"}), 0);

  // dd opens its input, then its output: the same order we connect in.
  platform::FdResult w = platform::OpenFifo(in.path(), FifoEnd::Write, 10.0);
  ASSERT_GE(w.fd, 0) << w.error;
  platform::FdResult r = platform::OpenFifo(out.path(), FifoEnd::Read, 10.0);
  ASSERT_GE(r.fd, 0) << r.error;

  // More than a pipe holds, so both directions have to keep flowing.
  std::vector<uint8_t> sent(300000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  platform::IoResult written;
  std::thread writer([&] {
    written = platform::WriteWithTimeout(w.fd, sent.data(), sent.size(), 10.0);
    platform::CloseDescriptor(w.fd);
  });
  std::vector<uint8_t> received(sent.size() + 1);
  platform::IoResult got = platform::ReadWithTimeout(r.fd, received.data(), received.size(), 10.0);
  writer.join();
  platform::CloseDescriptor(r.fd);

  EXPECT_EQ(written.error, 0);
  EXPECT_EQ(written.bytes, sent.size());
  EXPECT_EQ(got.error, 0);
  EXPECT_TRUE(got.endOfFile);
  ASSERT_EQ(got.bytes, sent.size());
  received.resize(got.bytes);
  EXPECT_EQ(received, sent);
  ASSERT_TRUE(copier.Wait(10.0));
  EXPECT_EQ(copier.ExitCode(), 0);
}

TEST(Fifo, ReadAndWriteTimeOutOnAnIdlePeer) {
  ConnectedFifo pipe("vemo_test_idle");
  ASSERT_GE(pipe.reader, 0);
  ASSERT_GE(pipe.writer, 0);

  char byte;
  double start = platform::MonotonicSeconds();
  platform::IoResult r = platform::ReadWithTimeout(pipe.reader, &byte, 1, 0.2);
  EXPECT_GE(platform::MonotonicSeconds() - start, 0.2);
  EXPECT_EQ(r.error, ETIMEDOUT);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_FALSE(r.endOfFile);

  // The writer fills exactly what the pipe holds, then gives up.
  long capacity = platform::SetPipeCapacity(pipe.writer, 262144);
  ASSERT_EQ(capacity, 262144);
  std::vector<uint8_t> big(4 << 20, 0x5A);
  start = platform::MonotonicSeconds();
  platform::IoResult w = platform::WriteWithTimeout(pipe.writer, big.data(), big.size(), 0.2);
  double waited = platform::MonotonicSeconds() - start;
  EXPECT_EQ(w.error, ETIMEDOUT);
  EXPECT_EQ(w.bytes, static_cast<size_t>(capacity));
  EXPECT_GE(waited, 0.2);
  EXPECT_LT(waited, 3.0);
  EXPECT_EQ(platform::WaitPipeDrained(pipe.writer, 0.1), ETIMEDOUT);

  // Once the reader has taken it all, the pipe counts as drained.
  std::vector<uint8_t> back(w.bytes);
  r = platform::ReadWithTimeout(pipe.reader, back.data(), back.size(), 5.0);
  EXPECT_EQ(r.bytes, w.bytes);
  EXPECT_EQ(platform::WaitPipeDrained(pipe.writer, 1.0), 0);

  // The writer closing shows as the end of the stream.
  platform::CloseDescriptor(pipe.writer);
  r = platform::ReadWithTimeout(pipe.reader, &byte, 1, 5.0);
  EXPECT_TRUE(r.endOfFile);
  EXPECT_EQ(r.error, 0);
}

TEST(Fifo, WritingToAVanishedReaderFailsWithoutSignal) {
  ConnectedFifo pipe("vemo_test_broken");
  ASSERT_GE(pipe.reader, 0);
  ASSERT_GE(pipe.writer, 0);
  ASSERT_EQ(platform::WriteWithTimeout(pipe.writer, "abc", 3, 1.0).bytes, 3u);
  platform::CloseDescriptor(pipe.reader);

  // SIGPIPE at its default would end this test program here.
  platform::IoResult w = platform::WriteWithTimeout(pipe.writer, "def", 3, 1.0);
  EXPECT_EQ(w.error, EPIPE);
  EXPECT_EQ(w.bytes, 0u);
  EXPECT_EQ(platform::WaitPipeDrained(pipe.writer, 1.0), EPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
