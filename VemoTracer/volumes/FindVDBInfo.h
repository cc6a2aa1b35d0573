#pragma once
// Volume file information for the materials plug-in's dialog.
struct MaterialRecord;
struct VolumeFileInfo;

bool FindVDBInfo(const MaterialRecord* record, VolumeFileInfo* info, void* moduleHandle);
