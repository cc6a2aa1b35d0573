#include <gtest/gtest.h>

#include <string>

#include "shared/cpu/ProcessorCheck.h"

namespace {

constexpr uint32_t kLeaf1All = (1u << 20) | (1u << 29) | (1u << 12) | (1u << 23);
constexpr uint32_t kLeaf7All = (1u << 5) | (1u << 8);
const std::u16string kPrefix =
    u"Required CPU extensions are: SSE42, AVX2, BMI2, F16C, FMA, POPCNT\nYour CPU does not support";

TEST(ProcessorCheck, MessageNamesExactlyTheMissingExtensionsInTableOrder) {
  struct Case {
    uint32_t leaf1Clear, leaf7Clear;
    std::u16string missing;
  } cases[] = {
      {0, 1u << 5, u" AVX2"},
      {1u << 23, 1u << 8, u" BMI2 POPCNT"},
      {1u << 20, 0, u" SSE42"},
      {(1u << 29) | (1u << 12), 0, u" F16C FMA"},
      {kLeaf1All, kLeaf7All, u" SSE42 AVX2 BMI2 F16C FMA POPCNT"},
  };
  for (const Case& c : cases) {
    char16_t message[kProcessorMessageChars];
    EXPECT_FALSE(CheckProcessorExtensions(kLeaf1All & ~c.leaf1Clear, kLeaf7All & ~c.leaf7Clear, message));
    EXPECT_EQ(std::u16string(message), kPrefix + c.missing);
  }
  char16_t message[kProcessorMessageChars];
  EXPECT_TRUE(CheckProcessorExtensions(kLeaf1All, kLeaf7All, message));
  EXPECT_TRUE(CheckProcessorExtensions(~0u, ~0u, message));
}

TEST(ProcessorCheck, MaskingClearsOnlyTheNamedExtensions) {
  uint32_t leaf1 = ~0u, leaf7 = ~0u;
  MaskProcessorExtensions("BMI2,POPCNT,NOSUCH", leaf1, leaf7);
  EXPECT_EQ(leaf1, ~(1u << 23));
  EXPECT_EQ(leaf7, ~(1u << 8));
  MaskProcessorExtensions(nullptr, leaf1, leaf7);
  MaskProcessorExtensions("", leaf1, leaf7);
  EXPECT_EQ(leaf1, ~(1u << 23));
}

TEST(ProcessorCheck, ThisMachineIsIdentified) {
  const ProcessorInfo* info = IdentifyProcessor();
  EXPECT_GT(info->BasicLeafCount, 0);
  EXPECT_EQ(info->BasicLeaves.size(), static_cast<size_t>(info->BasicLeafCount) + 1);
  EXPECT_EQ(std::string(info->Vendor).size(), 12u);
  EXPECT_EQ(info->Intel + info->AMD <= 1, true);
  // The build machines run the core, so they have every extension.
  char16_t message[kProcessorMessageChars];
  EXPECT_TRUE(CheckProcessorExtensions(info->Leaf1Ecx, info->Leaf7Ebx, message));
  ReleaseProcessorInfo();
  EXPECT_TRUE(info->BasicLeaves.empty());
}

}  // namespace
