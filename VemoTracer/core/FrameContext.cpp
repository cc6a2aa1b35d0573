#include "VemoTracer/core/FrameContext.h"

char16_t gCorePath[kCorePathChars];
RenderSettings gSettings;
FrameContext gFrame;
float gStratifiedValues[kStratifiedValueCount];
MediumScratch gMediumScratch;
