#pragma once
// The optional denoising library, loaded at run time from the core's folder.

// Loads the library once per process from the folder of the core path; when
// it is missing, rendering goes on without denoising and nothing is reported.
void LoadDenoiserLibrary();
// Releases the library (at unload).
void ReleaseDenoiserLibrary();
bool IsDenoiserAvailable();
