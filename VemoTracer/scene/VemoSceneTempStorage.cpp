#include "VemoTracer/scene/VemoSceneTempStorage.h"

#include "shared/records/SettingsHelpers.h"

VemoSceneTempStorage::VemoSceneTempStorage() {
  ClearSettingsCurves(settings);
  InitRenderSettings(settings);
}
