// The library's two factories: a material record becomes a feature chain, a
// map record a map. Kinds whose classes are not part of the core yet are
// built as stand-ins: a wrapper keeps its inner material unwrapped, any other
// kind leaves its entry empty so that the default feature answers for it.
#include <memory>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/materials/Features.h"
#include "VemoTracer/materials/MaterialLib.h"
#include "platform/Utf.h"
#include "shared/records/MaterialRecord.h"
#include "shared/records/TexmapRecord.h"

namespace {

void WarnUnbuilt(const char* kind, const char16_t* what) {
  std::u16string name = platform::Utf8ToUtf16(kind ? kind : "?");
  gVemoLog.Warning()->AppendText(what)->AppendText(name.c_str())->AppendText(u"\n")->End();
}

// A wrapper whose class is not built: its inner material, retained.
const iBSDF* Unwrapped(const TracerMaterialLibrary& library, int32_t code, int32_t inner) {
  WarnUnbuilt(MaterialTypeWord(code), u"Material library: this material kind is rendered without its wrapper: ");
  const iBSDF* f = inner >= 0 ? library.GetMaterial(inner) : nullptr;
  if (f) f->Retain();
  return f;
}

}  // namespace

const iBSDF* TracerMaterialLibrary::CreateFeature(const MaterialRecord& record) {
  const int32_t code = record.type;
  const int32_t nameId = FeatureNameId(record.Name, kMaterialNameUnits);
  switch (static_cast<MaterialTypeCode>(code)) {
    case MaterialTypeCode::IdealDiffuse:
      return MaterialFeature_IdealDiffuse::ConstructFromDesc(nameId, record.IdealDiffuse);
    case MaterialTypeCode::Diffuse: {
      if (record.Diffuse.RoughnessValue > 0.0f || record.Diffuse.RoughnessType != 0)
        return MaterialFeature_RoughDiffuse::ConstructFromDesc(nameId, record.Diffuse);
      // The rough part follows the ideal part's layout.
      return MaterialFeature_IdealDiffuse::ConstructFromDesc(nameId, record.IdealDiffuse);
    }
    case MaterialTypeCode::IdealSpecular:
      return NewFeature<MaterialFeature_NULL>();
    case MaterialTypeCode::Volumetric:
      if (gSettings.EnableVolumetrics > 0) break;
      return NewFeature<MaterialFeature_NULL>();
    case MaterialTypeCode::MaterialProxy: {
      const int32_t target = record.MtlProxy.Material;
      return NewFeature<MaterialFeature_MtlProxy>(nameId, target >= 0 ? GetMaterial(target) : nullptr);
    }
    case MaterialTypeCode::Bump: return Unwrapped(*this, code, record.Bump.Material);
    case MaterialTypeCode::Cutout: return Unwrapped(*this, code, record.Cutout.Material);
    case MaterialTypeCode::NormalMap: return Unwrapped(*this, code, record.NormalMap.Material);
    case MaterialTypeCode::DisplacementMap: return Unwrapped(*this, code, record.DisplacementMap.Material);
    case MaterialTypeCode::None:
    case MaterialTypeCode::TopBottom:
    case MaterialTypeCode::Rtcd:
    case MaterialTypeCode::Null:
      break;
    default:
      if (code < 0 || code >= kMaterialTypeCodes) break;
      WarnUnbuilt(MaterialTypeWord(code), u"Material library: this material kind is not available yet: ");
      return nullptr;
  }
  if (code == int32_t(MaterialTypeCode::Volumetric)) {
    WarnUnbuilt("VOLUMETRIC", u"Material library: this material kind is not available yet: ");
    return nullptr;
  }
  // Codes without a feature of their own: a white diffuse from the defaults.
  auto defaults = std::make_unique<MaterialRecord>();
  InitMaterialRecord(*defaults);
  return MaterialFeature_IdealDiffuse::ConstructFromDesc(nameId, defaults->IdealDiffuse);
}

iTexmap* TracerMaterialLibrary::CreateTexmap(const TexmapRecord& record) {
  gVemoLog.Warning()
      ->AppendText(u"Material library: maps are not available yet; map ")
      ->AppendInt(record.id)
      ->AppendText(u" evaluates as zero\n")
      ->End();
  return nullptr;
}
