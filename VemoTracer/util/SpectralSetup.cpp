#include "VemoTracer/util/SpectralSetup.h"

// RGB rendering needs no per-frame tables; the spectral ones come with the
// spectral mode.
void BuildSpectralTables(FrameContext&, const RenderSettings&) {}
