#pragma once
// Building and releasing the core's process-wide objects. The library's load
// hook calls these after the processor check has passed.
class IVemoTracer;

// Builds every process-wide object in its fixed order and returns the
// renderer object.
IVemoTracer* VemoCoreStartup();
// Releases them in the reverse order. Safe to call when startup never ran.
void VemoCoreShutdown();
