#include "VemoTracer/materials/MaterialLib.h"

TracerMaterialLibrary* gMaterialLibrary = nullptr;

TracerMaterialLibrary::TracerMaterialLibrary() { gMaterialLibrary = this; }

TracerMaterialLibrary::~TracerMaterialLibrary() {
  Clear();
  if (gMaterialLibrary == this) gMaterialLibrary = nullptr;
}

void TracerMaterialLibrary::Clear() {}
