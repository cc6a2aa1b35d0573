// The camera sampler's film operations: the render scheduler, the image
// output and the display reach the film through these.
#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/film/BucketCost.h"
#include "VemoTracer/film/FilmBuffers.h"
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
  ::HandInSample(*this, sample, channel, spectrum, bucketOwned, exactTaps);
}
void CameraSampler::HandInSampleXYZ(const CameraRay& sample, int32_t channel, const float* colour,
                                    bool bucketOwned, bool exactTaps) {
  ::HandInSampleXYZ(*this, sample, channel, colour, bucketOwned, exactTaps);
}
void CameraSampler::HandInCausticSample(const CameraRay& sample, int32_t channel, const SpectrumSample& spectrum) {
  ::HandInCausticSample(*this, sample, channel, spectrum);
}
void CameraSampler::HandInCausticSampleXYZ(const CameraRay& sample, int32_t channel, const float* colour) {
  ::HandInCausticSampleXYZ(*this, sample, channel, colour);
}
void CameraSampler::HandInColor(const CameraRay& sample, int32_t channel, const float* colour, bool bucketOwned) {
  ::HandInColor(*this, sample, channel, colour, bucketOwned);
}
void CameraSampler::HandInValue(const CameraRay& sample, int32_t channel, float value, bool bucketOwned,
                                bool exactTaps) {
  ::HandInValue(*this, sample, channel, value, bucketOwned, exactTaps);
}
void CameraSampler::HandInIdList(const CameraRay& sample, int32_t channel, const CryptomatteIdList& list,
                                 bool bucketOwned) {
  ::HandInIdList(*this, sample, channel, list, bucketOwned);
}

void CameraSampler::ClearFilm(bool resetSampleBudgets, bool keepMarked) {
  ::ClearFilm(*this, resetSampleBudgets, keepMarked);
}
void CameraSampler::ClearCausticLayer() { ::ClearCausticLayer(*this); }

void CameraSampler::ResolveRows(float* outRow, int32_t channel, int32_t row, bool firstEye, bool usePrimary,
                                bool useCaustic, const float* primaryFirefly, const float* causticFirefly,
                                bool applyColorGain, int32_t finishingType) const {
  ::ResolveRows(*this, outRow, channel, row, firstEye, usePrimary, useCaustic, primaryFirefly, causticFirefly,
                applyColorGain, finishingType);
}
void CameraSampler::ResolveRowsAlt(float* outRow, int32_t channel, int32_t row, bool firstEye, bool usePrimary,
                                   bool useCaustic, const float* primaryFirefly, const float* causticFirefly,
                                   bool applyColorGain, int32_t finishingType) const {
  ::ResolveRowsAlt(*this, outRow, channel, row, firstEye, usePrimary, useCaustic, primaryFirefly, causticFirefly,
                   applyColorGain, finishingType);
}
void CameraSampler::FinishRow(float* pixels, int32_t row, int32_t finishingType) const {
  ::FinishRow(*this, pixels, row, finishingType);
}
void CameraSampler::ToneMapColor(const float* color, float* out) const { ::ToneMapColor(ColorBlock, color, out); }

void CameraSampler::RemovePrimaryFireflies(void* fireflyBuffer, int32_t channel, uint32_t bucketIndex,
                                           bool firstEye) {
  ::RemovePrimaryFireflies(*this, fireflyBuffer, channel, bucketIndex, firstEye);
}
void CameraSampler::RemoveCausticFireflies(void* fireflyBuffer, int32_t channel, uint32_t bucketIndex,
                                           bool firstEye) {
  ::RemoveCausticFireflies(*this, fireflyBuffer, channel, bucketIndex, firstEye);
}

void CameraSampler::MeasureRowNoiseAndSnr(int32_t row, int32_t channel, bool firstEye, float* noiseRow,
                                          float* const scratch[4], RowNoiseStats* noise, RowNoiseStats* snr,
                                          int32_t start1, int32_t largest1, int32_t start2, int32_t largest2,
                                          void* context) {
  ::MeasureRowNoiseAndSnr(*this, row, channel, firstEye, noiseRow, scratch, noise, snr, start1, largest1, start2,
                          largest2, context);
}
void CameraSampler::MeasureRowNoise(int32_t row, int32_t channel, bool firstEye, float* noiseRow,
                                    float* const scratch[2], RowNoiseStats* noise, int32_t start1, int32_t largest1,
                                    void* context) {
  ::MeasureRowNoise(*this, row, channel, firstEye, noiseRow, scratch, noise, start1, largest1, context);
}
void CameraSampler::MeasureRowSnr(int32_t row, int32_t channel, bool firstEye, float* outputRow,
                                  float* const scratch[2], RowNoiseStats* snr, int32_t start2, int32_t largest2,
                                  void* context) {
  ::MeasureRowSnr(*this, row, channel, firstEye, outputRow, scratch, snr, start2, largest2, context);
}
void CameraSampler::SpreadNoiseRow(int32_t row, const float* noiseImage) { ::SpreadNoiseRow(*this, row, noiseImage); }
float CameraSampler::ShapeBudgetRow(int32_t row, float average, int32_t code, float floor) {
  return ::ShapeBudgetRow(*this, row, average, code, floor);
}
void CameraSampler::ScaleBudgetRow(int32_t row, float factor) { ::ScaleBudgetRow(*this, row, factor); }
void CameraSampler::UpdateBinNoiseRow(int32_t cellRow, int32_t kind, bool absolute) {
  ::UpdateBinNoiseRow(*this, cellRow, kind, absolute);
}
void CameraSampler::BuildBinCdfRow(int32_t cellRow, int32_t kind) { ::BuildBinCdfRow(*this, cellRow, kind); }

void CameraSampler::ReadChannelRow(float* out, int32_t channel, int32_t row, bool normalise, bool firstEye) const {
  ::ReadChannelRow(*this, out, channel, row, normalise, firstEye);
}
void CameraSampler::ReadScalarChannelRow(float* out, int32_t channel, int32_t row, bool firstEye) const {
  ::ReadScalarChannelRow(*this, out, channel, row, firstEye);
}
void CameraSampler::ViewSampleDensityRow(float* out, int32_t channel, int32_t row, int32_t passes,
                                         bool firstEye) const {
  ::ViewSampleDensityRow(*this, out, channel, row, passes, firstEye);
}
void CameraSampler::ViewSampleBudgetRow(float* out, int32_t row) const { ::ViewSampleBudgetRow(*this, out, row); }
void CameraSampler::ViewTimeBinsRow(float* out, int32_t row) const { ::ViewTimeBinsRow(*this, out, row); }
void CameraSampler::ViewSpectralBinsRow(float* out, int32_t row) const { ::ViewSpectralBinsRow(*this, out, row); }
void CameraSampler::ViewSnrRow(float* out, const float* snr) const { ::ViewSnrRow(*this, out, snr); }
void CameraSampler::ViewRampRow(float* out, const float* values) const { ::ViewRampRow(*this, out, values); }

void CameraSampler::PostProcess(const ToneSettings& settings) { ::PostProcess(*this, settings); }

void CameraSampler::SharpenCombineRow(float* imageRow, const float* blurredRow, int32_t finishingType) {
  ::SharpenCombineRow(*this, imageRow, blurredRow, finishingType);
}
void CameraSampler::GlowRowPass(float* scratch, const float* source, int32_t y, int32_t stride,
                                int32_t paddedHeight) {
  ::GlowRowPass(*this, scratch, source, y, stride, paddedHeight);
}
void CameraSampler::GlowColumnPass(float* image, const float* scratch, int32_t x, int32_t stride,
                                   int32_t paddedHeight, int32_t finishingType) {
  ::GlowColumnPass(*this, image, scratch, x, stride, paddedHeight, finishingType);
}
void CameraSampler::GlareRowPass(float* imageRow, const float* source, int32_t y, int32_t stride,
                                 int32_t finishingType) {
  ::GlareRowPass(*this, imageRow, source, y, stride, finishingType);
}
void CameraSampler::SharpenRowPass(float* scratch, const float* image, int32_t y, int32_t stride,
                                   int32_t paddedHeight) {
  ::SharpenRowPass(*this, scratch, image, y, stride, paddedHeight);
}
void CameraSampler::SharpenColumnPass(float* blurred, const float* scratch, int32_t x, int32_t stride,
                                      int32_t paddedHeight) {
  ::SharpenColumnPass(*this, blurred, scratch, x, stride, paddedHeight);
}

int32_t CameraSampler::RunFinalImage(IVemoRenderCallback* callback, float** image, int32_t* rowStride,
                                     const FinalImageJobParams& p) {
  return ::RunFinalImage(*this, callback, image, rowStride, p);
}
int32_t CameraSampler::RunAndShowFinalImage(IVemoRenderCallback* callback, const FinalImageJobParams& p) {
  return ::RunAndShowFinalImage(*this, callback, p);
}
int32_t CameraSampler::BeginFinalImage(const FinalImageJobParams& p) { return ::BeginFinalImage(*this, p); }
void CameraSampler::StepFinalImage(IVemoRenderCallback* callback) { ::StepFinalImage(*this, callback); }
void CameraSampler::ShowFinalImage(IVemoRenderCallback* callback) { ::ShowFinalImage(*this, callback); }
void CameraSampler::ReleaseFinalImage() { ::ReleaseFinalImage(*this); }
bool CameraSampler::IsFinalImageDone() const { return ::IsFinalImageDone(*this); }
bool CameraSampler::HasFinalImageFailed() const { return ::HasFinalImageFailed(*this); }

int32_t CameraSampler::SaveImages(int32_t threads) { return ::SaveImages(*this, threads); }
void CameraSampler::SortBucketsByTime() { ::SortBucketsByTime(*this); }
