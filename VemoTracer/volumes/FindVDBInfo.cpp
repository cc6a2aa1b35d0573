#include "VemoTracer/volumes/FindVDBInfo.h"

// This build reads no volume files: no information is found.
bool FindVDBInfo(const MaterialRecord*, VolumeFileInfo*, void*) { return false; }
