#pragma once
// Tests derive from the silent callback and override what they watch.
#include "shared/interfaces/NullRenderCallback.h"

using NullCallback = NullRenderCallback;
