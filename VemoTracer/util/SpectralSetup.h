#pragma once
// The per-frame spectral set-up: what gives a path's eight wavelength lanes
// their meaning for the frame.
struct FrameContext;
struct RenderSettings;

void BuildSpectralTables(FrameContext& frame, const RenderSettings& settings);
