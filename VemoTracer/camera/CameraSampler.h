#pragma once
// Base of the camera samplers. The frame keeps every sampler in the renderer
// object's camera list and destroys it through the virtual destructor.
class CameraSampler {
 public:
  virtual ~CameraSampler() = default;
};
