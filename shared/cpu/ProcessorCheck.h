#pragma once
// Identification of the processor and the check of the instruction-set
// extensions the rendering core is built for. Compiled for plain x86-64 so
// that it runs before any code that needs those extensions.
#include <cstdint>
#include <vector>

struct CpuidLeaf {
  uint32_t eax, ebx, ecx, edx;
};

struct ProcessorInfo {
  int32_t BasicLeafCount = 0;
  int32_t ExtendedLeafCount = 0;
  char Vendor[13] = {};
  char Brand[49] = {};
  uint8_t Intel = 0;
  uint8_t AMD = 0;
  uint32_t Leaf1Ecx = 0;
  uint32_t Leaf1Edx = 0;
  uint32_t Leaf7Ebx = 0;
  uint32_t Leaf7Ecx = 0;
  uint32_t ExtendedEcx = 0;
  uint32_t ExtendedEdx = 0;
  std::vector<CpuidLeaf> BasicLeaves;
  std::vector<CpuidLeaf> ExtendedLeaves;
};

// Fills the process-wide record from CPUID and returns it.
ProcessorInfo* IdentifyProcessor();
// Empties the leaf lists (at unload).
void ReleaseProcessorInfo();

// One extension the core requires: its name in messages and where CPUID
// reports it.
struct RequiredExtension {
  const char16_t* Name;
  bool InLeaf7Ebx;  // else leaf 1 ECX
  uint32_t Bit;
};
inline constexpr RequiredExtension kRequiredExtensions[] = {
    {u"SSE42", false, 20}, {u"AVX2", true, 5}, {u"BMI2", true, 8},
    {u"F16C", false, 29},  {u"FMA", false, 12}, {u"POPCNT", false, 23},
};

constexpr int kProcessorMessageChars = 256;

// True when every required extension is present. Otherwise writes the
// refusal text naming the missing ones into `message` and returns false.
bool CheckProcessorExtensions(uint32_t leaf1Ecx, uint32_t leaf7Ebx,
                              char16_t (&message)[kProcessorMessageChars]);

constexpr char16_t kProcessorErrorTitle[] = u"Error loading Vemo library";

// Clears the feature bits of the extensions named in `names` (comma
// separated, as in kRequiredExtensions) from the two feature words. Lets a
// capable machine rehearse the refusal of a processor that lacks them.
void MaskProcessorExtensions(const char* names, uint32_t& leaf1Ecx, uint32_t& leaf7Ebx);
