#pragma once
// One scene file image through the loader, into a renderer that reads every
// array the records point to as far as their counts say, as the core
// would. Any read past what the reader built is a fault the sanitizers see.
#include <cstddef>
#include <cstdint>

int SceneFileFuzzOne(const uint8_t* data, size_t size);
