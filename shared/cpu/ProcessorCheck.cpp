#include "shared/cpu/ProcessorCheck.h"

#include <cpuid.h>

#include <cstring>
#include <string_view>

namespace {

// Never destroyed by the runtime: the library's unload hook, which runs after
// the static destructors, releases the lists itself.
union ProcessorInfoStorage {
  ProcessorInfo info;
  constexpr ProcessorInfoStorage() : info() {}
  ~ProcessorInfoStorage() {}
};
constinit ProcessorInfoStorage gStorage;
ProcessorInfo& gProcessorInfo = gStorage.info;

CpuidLeaf Cpuid(uint32_t leaf) {
  CpuidLeaf r{};
  __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

void AppendText(char16_t (&out)[kProcessorMessageChars], int& length, const char16_t* text) {
  while (*text && length < kProcessorMessageChars - 1) out[length++] = *text++;
  out[length] = 0;
}

}  // namespace

ProcessorInfo* IdentifyProcessor() {
  ProcessorInfo& p = gProcessorInfo;
  p = ProcessorInfo{};

  const CpuidLeaf leaf0 = Cpuid(0);
  p.BasicLeafCount = static_cast<int32_t>(leaf0.eax);
  if (p.BasicLeafCount >= 0) {
    for (int32_t i = 0; i <= p.BasicLeafCount; ++i) p.BasicLeaves.push_back(Cpuid(static_cast<uint32_t>(i)));
  }
  std::memcpy(p.Vendor + 0, &leaf0.ebx, 4);
  std::memcpy(p.Vendor + 4, &leaf0.edx, 4);
  std::memcpy(p.Vendor + 8, &leaf0.ecx, 4);
  if (std::string_view(p.Vendor) == "GenuineIntel") {
    p.Intel = 1;
  } else if (std::string_view(p.Vendor) == "AuthenticAMD") {
    p.AMD = 1;
  }
  if (p.BasicLeafCount > 0) {
    p.Leaf1Ecx = p.BasicLeaves[1].ecx;
    p.Leaf1Edx = p.BasicLeaves[1].edx;
  }
  if (p.BasicLeafCount > 6) {
    p.Leaf7Ebx = p.BasicLeaves[7].ebx;
    p.Leaf7Ecx = p.BasicLeaves[7].ecx;
  }

  const CpuidLeaf ext0 = Cpuid(0x80000000u);
  p.ExtendedLeafCount = static_cast<int32_t>(ext0.eax);
  const uint32_t extCount = ext0.eax;
  // A processor without extended leaves may echo garbage here; read a
  // bounded range only.
  if (extCount >= 0x80000000u && extCount < 0x80000100u) {
    for (uint32_t i = 0x80000000u; i <= extCount; ++i) p.ExtendedLeaves.push_back(Cpuid(i));
    if (extCount != 0x80000000u) {
      p.ExtendedEcx = p.ExtendedLeaves[1].ecx;
      p.ExtendedEdx = p.ExtendedLeaves[1].edx;
    }
    if (extCount >= 0x80000004u) {
      for (int i = 0; i < 3; ++i) std::memcpy(p.Brand + 16 * i, &p.ExtendedLeaves[2 + i], 16);
    }
  }
  return &p;
}

void ReleaseProcessorInfo() {
  std::vector<CpuidLeaf>().swap(gProcessorInfo.BasicLeaves);
  std::vector<CpuidLeaf>().swap(gProcessorInfo.ExtendedLeaves);
}

bool CheckProcessorExtensions(uint32_t leaf1Ecx, uint32_t leaf7Ebx,
                              char16_t (&message)[kProcessorMessageChars]) {
  message[0] = 0;
  bool allPresent = true;
  for (const RequiredExtension& e : kRequiredExtensions) {
    const uint32_t word = e.InLeaf7Ebx ? leaf7Ebx : leaf1Ecx;
    if (!(word & (1u << e.Bit))) allPresent = false;
  }
  if (allPresent) return true;

  int length = 0;
  AppendText(message, length,
             u"Required CPU extensions are: SSE42, AVX2, BMI2, F16C, FMA, POPCNT\nYour CPU does not support");
  for (const RequiredExtension& e : kRequiredExtensions) {
    const uint32_t word = e.InLeaf7Ebx ? leaf7Ebx : leaf1Ecx;
    if (word & (1u << e.Bit)) continue;
    AppendText(message, length, u" ");
    AppendText(message, length, e.Name);
  }
  return false;
}

void MaskProcessorExtensions(const char* names, uint32_t& leaf1Ecx, uint32_t& leaf7Ebx) {
  if (!names) return;
  std::string_view rest(names);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    for (const RequiredExtension& e : kRequiredExtensions) {
      bool equal = name.size() == std::char_traits<char16_t>::length(e.Name);
      for (size_t i = 0; equal && i < name.size(); ++i) equal = (char16_t)name[i] == e.Name[i];
      if (!equal) continue;
      (e.InLeaf7Ebx ? leaf7Ebx : leaf1Ecx) &= ~(1u << e.Bit);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}
