#pragma once
#include <cstdint>

// MurmurHash3_x86_32 (Austin Appleby, public domain), bit for bit. Hashes of
// names end up in output images, so the result must never change.
//
// A C++ function: it does not clash with the C symbol of the same name that
// some system libraries export with a different signature. A negative length
// hashes no bytes (the length still enters the final mix).
uint32_t MurmurHash3_x86_32(const void* data, int32_t len, uint32_t seed = 0);
