#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Files.h"

namespace {

TEST(OutputFile, WritesAtOffsetsAndReplacesAnOldFile) {
  char pattern[] = "/tmp/vemo_out_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string path = folder + "/scene.bin";
  ASSERT_TRUE(platform::WriteFileAtomic(path, "an older and longer file", 24));

  platform::OutputFile out;
  ASSERT_TRUE(out.Create(path));
  ASSERT_TRUE(out.WriteAt(0, "head----", 8));
  ASSERT_TRUE(out.WriteAt(8, "body", 4));
  ASSERT_TRUE(out.WriteAt(4, "HEAD", 4));  // a header rewritten in place
  out.Close();
  EXPECT_FALSE(out.WriteAt(0, "x", 1));

  std::vector<uint8_t> bytes;
  ASSERT_TRUE(platform::ReadWholeFile(path, bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "headHEADbody");

  platform::OutputFile bad;
  EXPECT_FALSE(bad.Create(folder + "/missing/scene.bin"));
  std::system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace
