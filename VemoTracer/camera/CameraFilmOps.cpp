// The camera sampler's film operations: the render scheduler, the image
// output and the display reach the film through these, each a call into the
// camera's film.
#include "VemoTracer/camera/CameraSampler.h"

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/BucketCost.h"
#include "VemoTracer/film/FilmChannelRows.h"
#include "VemoTracer/film/FilmResolve.h"
#include "VemoTracer/film/FinalImageJob.h"
#include "VemoTracer/film/FinishingStages.h"
#include "VemoTracer/film/FireflyRemoval.h"
#include "VemoTracer/film/ImageAdaptation.h"
#include "VemoTracer/film/ImageSaver.h"
#include "VemoTracer/film/PostEffects.h"
#include "VemoTracer/film/PostProcess.h"
#include "VemoTracer/film/SampleHandIn.h"

void CameraSampler::HandInSample(const CameraRay& sample, int32_t channel, const SpectrumSample& spectrum,
                                 bool bucketOwned, bool exactTaps) {
  ::HandInSample(film_, sample, channel, spectrum, bucketOwned, exactTaps);
}
void CameraSampler::HandInSampleXYZ(const CameraRay& sample, int32_t channel, const float* colour, bool bucketOwned,
                                    bool exactTaps) {
  ::HandInSampleXYZ(film_, sample, channel, colour, bucketOwned, exactTaps);
}
void CameraSampler::HandInCausticSample(const CameraRay& sample, int32_t channel, const SpectrumSample& spectrum) {
  ::HandInCausticSample(film_, sample, channel, spectrum);
}
void CameraSampler::HandInCausticSampleXYZ(const CameraRay& sample, int32_t channel, const float* colour) {
  ::HandInCausticSampleXYZ(film_, sample, channel, colour);
}
void CameraSampler::HandInColor(const CameraRay& sample, int32_t channel, const float* colour, bool bucketOwned) {
  ::HandInColor(film_, sample, channel, colour, bucketOwned);
}
void CameraSampler::HandInValue(const CameraRay& sample, int32_t channel, float value, bool bucketOwned,
                                bool exactTaps) {
  ::HandInValue(film_, sample, channel, value, bucketOwned, exactTaps);
}
void CameraSampler::HandInIdList(const CameraRay& sample, int32_t channel, const CryptomatteIdList& list,
                                 bool bucketOwned) {
  ::HandInIdList(film_, sample, channel, list, bucketOwned);
}

void CameraSampler::ClearFilm(bool resetSampleBudgets, bool keepMarked) {
  ::ClearFilm(film_, resetSampleBudgets, keepMarked);
}
void CameraSampler::ClearCausticLayer() { ::ClearCausticLayer(film_); }

void CameraSampler::ResolveRows(float* outRow, int32_t channel, int32_t row, const ResolveOptions& options) const {
  ::ResolveRows(film_, outRow, channel, row, options);
}
void CameraSampler::ResolveRowsAlt(float* outRow, int32_t channel, int32_t row, const ResolveOptions& options) const {
  ::ResolveRowsAlt(film_, outRow, channel, row, options);
}
void CameraSampler::FinishRow(float* pixels, int32_t row, int32_t finishingType) const {
  ::FinishRow(film_, pixels, row, finishingType);
}
void CameraSampler::ToneMapColor(const float* color, float* out) const { ::ToneMapColor(film_.ColorBlock, color, out); }

void CameraSampler::RemovePrimaryFireflies(void* fireflyBuffer, int32_t channel, uint32_t bucketIndex, bool firstEye) {
  ::RemovePrimaryFireflies(film_, fireflyBuffer, channel, bucketIndex, firstEye);
}
void CameraSampler::RemoveCausticFireflies(void* fireflyBuffer, int32_t channel, uint32_t bucketIndex, bool firstEye) {
  ::RemoveCausticFireflies(film_, fireflyBuffer, channel, bucketIndex, firstEye);
}

void CameraSampler::MeasureRowNoiseAndSnr(int32_t row, int32_t channel, bool firstEye, float* noiseRow,
                                          float* const scratch[4], RowNoiseStats* noise, RowNoiseStats* snr,
                                          int32_t start1, int32_t largest1, int32_t start2, int32_t largest2,
                                          void* context) {
  ::MeasureRowNoiseAndSnr(film_, row, channel, firstEye, noiseRow, scratch, noise, snr, start1, largest1, start2,
                          largest2, context);
}
void CameraSampler::MeasureRowNoise(int32_t row, int32_t channel, bool firstEye, float* noiseRow,
                                    float* const scratch[2], RowNoiseStats* noise, int32_t start1, int32_t largest1,
                                    void* context) {
  ::MeasureRowNoise(film_, row, channel, firstEye, noiseRow, scratch, noise, start1, largest1, context);
}
void CameraSampler::MeasureRowSnr(int32_t row, int32_t channel, bool firstEye, float* outputRow,
                                  float* const scratch[2], RowNoiseStats* snr, int32_t start2, int32_t largest2,
                                  void* context) {
  ::MeasureRowSnr(film_, row, channel, firstEye, outputRow, scratch, snr, start2, largest2, context);
}
void CameraSampler::SpreadNoiseRow(int32_t row, const float* noiseImage) { ::SpreadNoiseRow(film_, row, noiseImage); }
float CameraSampler::ShapeBudgetRow(int32_t row, float average, int32_t code, float floor) {
  return ::ShapeBudgetRow(film_, row, average, code, floor);
}
void CameraSampler::ScaleBudgetRow(int32_t row, float factor) { ::ScaleBudgetRow(film_, row, factor); }
void CameraSampler::UpdateBinNoiseRow(int32_t cellRow, int32_t kind, bool absolute) {
  ::UpdateBinNoiseRow(film_, cellRow, kind, absolute);
}
void CameraSampler::BuildBinCdfRow(int32_t cellRow, int32_t kind) { ::BuildBinCdfRow(film_, cellRow, kind); }

void CameraSampler::ReadChannelRow(float* out, int32_t channel, int32_t row, bool normalise, bool firstEye) const {
  ::ReadChannelRow(film_, out, channel, row, normalise, firstEye);
}
void CameraSampler::ReadScalarChannelRow(float* out, int32_t channel, int32_t row, bool firstEye) const {
  ::ReadScalarChannelRow(film_, out, channel, row, firstEye);
}
void CameraSampler::ViewSampleDensityRow(float* out, int32_t channel, int32_t row, int32_t passes,
                                         bool firstEye) const {
  ::ViewSampleDensityRow(film_, out, channel, row, passes, firstEye);
}
void CameraSampler::ViewSampleBudgetRow(float* out, int32_t row) const { ::ViewSampleBudgetRow(film_, out, row); }
void CameraSampler::ViewTimeBinsRow(float* out, int32_t row) const { ::ViewTimeBinsRow(film_, out, row); }
void CameraSampler::ViewSpectralBinsRow(float* out, int32_t row) const { ::ViewSpectralBinsRow(film_, out, row); }
void CameraSampler::ViewSnrRow(float* out, const float* snr) const { ::ViewSnrRow(film_, out, snr); }
void CameraSampler::ViewRampRow(float* out, const float* values) const { ::ViewRampRow(film_, out, values); }

void CameraSampler::PostProcess(const ToneSettings& settings) {
  PostProcessCamera camera{};
  camera.ImageWidth = FullWidth;
  camera.ImageHeight = FullHeight;
  camera.WhiteBalanceK = WhiteBalanceK;
  for (int c = 0; c < 4; ++c) camera.WhiteBalanceRGB[c] = WhiteBalanceRGB[c];
  camera.NumBlades = Lens.NumBlades;
  camera.RotationDegrees = Lens.Rotation;
  camera.MidGreyLevel = gFrame.MidGreyLevel;
  BuildPostProcessBlock(film_.ColorBlock, settings, camera);
}

void CameraSampler::SharpenCombineRow(float* imageRow, const float* blurredRow, int32_t finishingType) {
  ::SharpenCombineRow(film_, imageRow, blurredRow, finishingType);
}
void CameraSampler::GlowRowPass(float* scratch, const float* source, int32_t y, int32_t stride, int32_t paddedHeight) {
  ::GlowRowPass(film_, scratch, source, y, stride, paddedHeight);
}
void CameraSampler::GlowColumnPass(float* image, const float* scratch, int32_t x, int32_t stride, int32_t paddedHeight,
                                   int32_t finishingType) {
  ::GlowColumnPass(film_, image, scratch, x, stride, paddedHeight, finishingType);
}
void CameraSampler::GlareRowPass(float* imageRow, const float* source, int32_t y, int32_t stride,
                                 int32_t finishingType) {
  ::GlareRowPass(film_, imageRow, source, y, stride, finishingType);
}
void CameraSampler::SharpenRowPass(float* scratch, const float* image, int32_t y, int32_t stride,
                                   int32_t paddedHeight) {
  ::SharpenRowPass(film_, scratch, image, y, stride, paddedHeight);
}
void CameraSampler::SharpenColumnPass(float* blurred, const float* scratch, int32_t x, int32_t stride,
                                      int32_t paddedHeight) {
  ::SharpenColumnPass(film_, blurred, scratch, x, stride, paddedHeight);
}

int32_t CameraSampler::RunFinalImage(IVemoRenderCallback* callback, float** image, int32_t* rowStride,
                                     const FinalImageJobParams& p) {
  return ::RunFinalImage(film_, callback, image, rowStride, p);
}
int32_t CameraSampler::RunAndShowFinalImage(IVemoRenderCallback* callback, const FinalImageJobParams& p) {
  return ::RunAndShowFinalImage(film_, callback, p);
}
int32_t CameraSampler::BeginFinalImage(const FinalImageJobParams& p) { return ::BeginFinalImage(film_, p); }
void CameraSampler::StepFinalImage(IVemoRenderCallback* callback) { ::StepFinalImage(film_, callback); }
void CameraSampler::ShowFinalImage(IVemoRenderCallback* callback) { ::ShowFinalImage(film_, callback); }
void CameraSampler::ReleaseFinalImage() { ::ReleaseFinalImage(film_); }
bool CameraSampler::IsFinalImageDone() const { return ::IsFinalImageDone(film_); }
bool CameraSampler::HasFinalImageFailed() const { return ::HasFinalImageFailed(film_); }

int32_t CameraSampler::SaveImages(int32_t threads) { return ::SaveImages(film_, threads, FrameSeed); }
void CameraSampler::SortBucketsByTime() { ::SortBucketsByTime(film_); }
