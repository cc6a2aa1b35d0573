#include "VemoTracer/camera/CameraSampler_Ortho.h"

template <int L>
int32_t CameraSampler_Ortho::RunVariant(int32_t, CameraSampleBlock<L>&, int32_t, CameraRay*, int32_t,
                                        ShadingContext&, const Matrix3x4*, bool) {
  return 0;
}
template int32_t CameraSampler_Ortho::RunVariant<8>(int32_t, CameraSampleBlock<8>&, int32_t, CameraRay*, int32_t,
                                                    ShadingContext&, const Matrix3x4*, bool);
template int32_t CameraSampler_Ortho::RunVariant<256>(int32_t, CameraSampleBlock<256>&, int32_t, CameraRay*, int32_t,
                                                      ShadingContext&, const Matrix3x4*, bool);
