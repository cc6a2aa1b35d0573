#include "VemoTracer/volumes/FindVDBInfo.h"

// Volume files cannot be read by this build yet: no information is found.
bool FindVDBInfo(const MaterialRecord*, VolumeFileInfo*, void*) { return false; }
