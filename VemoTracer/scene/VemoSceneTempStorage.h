#pragma once
// The export's name store: names and record copies collected while a scene is
// exported, for the XML descriptions.
#include "shared/records/RenderSettings.h"

class VemoSceneTempStorage {
 public:
  VemoSceneTempStorage();

  RenderSettings settings;
};
