#include "VemoTracer/camera/CameraSampler_Perspective.h"

template <int L>
int32_t CameraSampler_Perspective::RunVariant(int32_t, CameraSampleBlock<L>&, int32_t, CameraRay*, int32_t, int32_t,
                                              ShadingContext&, const Matrix3x4*, bool) {
  return 0;
}
template int32_t CameraSampler_Perspective::RunVariant<8>(int32_t, CameraSampleBlock<8>&, int32_t, CameraRay*,
                                                          int32_t, int32_t, ShadingContext&, const Matrix3x4*, bool);
template int32_t CameraSampler_Perspective::RunVariant<256>(int32_t, CameraSampleBlock<256>&, int32_t, CameraRay*,
                                                            int32_t, int32_t, ShadingContext&, const Matrix3x4*, bool);
