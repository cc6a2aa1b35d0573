#pragma once
// Bits of a path's flag word. The low seven are the lobe classes the path
// has met, with the values of the render elements' lobe masks.
#include <cstdint>

namespace PathFlag {
inline constexpr uint32_t Diffuse = 0x1;
inline constexpr uint32_t Coat = 0x2;
inline constexpr uint32_t Reflection = 0x4;
inline constexpr uint32_t Transmission = 0x8;
inline constexpr uint32_t SSS = 0x10;
inline constexpr uint32_t Volumetric = 0x20;
inline constexpr uint32_t Other = 0x40;
inline constexpr uint32_t LobeClasses = 0x7F;
// Only in the word handed to the accumulation: the ray escaped to the
// environment.
inline constexpr uint32_t Escaped = 0x100;
inline constexpr uint32_t StopAfterNextVertex = 0x1000;
}  // namespace PathFlag
