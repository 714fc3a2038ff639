// The typed-value interface's base behaviours, the text forms of the value
// kinds and the colour packing.
#include "common/composer/s3d_composer_parameter.h"

#include <cmath>
#include <cstring>

#include "common/system/s_string_parser.h"

namespace MirelGL {

using SSystem::SString;
using SSystem::SStringParser;

VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::Parameter, "MirelGL::S3DSceneComposer::Parameter",
                      SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::ParameterProperty,
                      "MirelGL::S3DSceneComposer::ParameterProperty", S3DSceneComposer::Parameter)

namespace {

// The counts of reals of kinds 13, 14 and 15.
int ParameterRealCount(int32_t nType) {
    switch (nType) {
        case S3DSceneComposer::typeVector16:
            return 16;
        case S3DSceneComposer::typeVector4:
            return 4;
        case S3DSceneComposer::typeVector2:
            return 2;
        default:
            return 0;
    }
}

// Reads exactly n numbers (more are ignored); false when fewer are there.
bool ParameterReadReals(const char16_t* pwszText, double* pValues, int n) {
    SStringParser parser;
    parser.AttachBuffer(pwszText != nullptr ? pwszText : u"", -1);
    return parser.ReadRealArray(pValues, n) == n;
}

}  // namespace

S3DSceneComposer::Parameter::~Parameter() = default;

S3DMatrix S3DSceneComposer::Parameter::GetMatrix(int32_t) {
    return S3DMatrix();
}
S3DVector S3DSceneComposer::Parameter::GetVector(int32_t) {
    return S3DVector();
}
double S3DSceneComposer::Parameter::GetReal(int32_t) {
    return 0.0;
}
int32_t S3DSceneComposer::Parameter::GetInteger(int32_t) {
    return 0;
}
bool S3DSceneComposer::Parameter::GetBoolean(int32_t) {
    return false;
}
const char16_t* S3DSceneComposer::Parameter::GetString(int32_t) {
    return nullptr;
}
S3DSceneComposer::PoseValue S3DSceneComposer::Parameter::GetPose(int32_t) {
    return PoseValue();
}
uint32_t S3DSceneComposer::Parameter::GetValue(void*, uint32_t, int32_t) {
    return 0;
}
void S3DSceneComposer::Parameter::SetMatrix(int32_t, const S3DMatrix&) {}
void S3DSceneComposer::Parameter::SetVector(int32_t, const S3DVector&) {}
void S3DSceneComposer::Parameter::SetReal(int32_t, double) {}
void S3DSceneComposer::Parameter::SetInteger(int32_t, int32_t) {}
void S3DSceneComposer::Parameter::SetBoolean(int32_t, bool) {}
void S3DSceneComposer::Parameter::SetString(int32_t, const char16_t*) {}
void S3DSceneComposer::Parameter::SetPose(int32_t, const PoseValue&) {}
uint32_t S3DSceneComposer::Parameter::SetValue(int32_t, const void*, uint32_t) {
    return 0;
}
bool S3DSceneComposer::Parameter::ListChoices(int32_t, SSystem::SObjectArray<SString>&) {
    return false;
}

// Matrices and vectors are written with six digits after the point: the
// system layer's "%f" alone writes the automatic real form, so the format
// asks for the six digits ("%.6f").
void S3DSceneComposer::Parameter::FormatValue(SString& strOut, int32_t nType, int32_t nIndex) {
    switch (nType) {
        case typeMatrix:
        case typeRotation: {
            const S3DMatrix m = GetMatrix(nIndex);
            strOut.Format(u"%.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f", m.m[0][0], m.m[0][1],
                          m.m[0][2], m.m[1][0], m.m[1][1], m.m[1][2], m.m[2][0], m.m[2][1],
                          m.m[2][2]);
            return;
        }
        case typePosition:
        case typeDirection:
        case typeScale:
        case typeColor: {
            const S3DVector v = GetVector(nIndex);
            strOut.Format(u"%.6f %.6f %.6f", v.x, v.y, v.z);
            return;
        }
        case typeReal:
            strOut.SetReal(GetReal(nIndex));
            return;
        case typeInteger:
            strOut.SetInteger(GetInteger(nIndex));
            return;
        case typeBoolean:
            strOut.AssignText(GetBoolean(nIndex) ? u"true" : u"false");
            return;
        case typeString:
        case typeCommand:
        case typePose:
        case typeData:
            strOut.AssignText(GetString(nIndex));
            return;
        case typeVector16:
        case typeVector4:
        case typeVector2: {
            const int n = ParameterRealCount(nType);
            double values[16] = {};
            const auto nSize = static_cast<uint32_t>(n * sizeof(double));
            strOut.AssignText(nullptr);
            // an object that refuses the value leaves the buffer unfilled:
            // the text is then empty
            if (GetValue(values, nSize, nIndex) != nSize) {
                return;
            }
            SString strReal;
            for (int i = 0; i < n; ++i) {
                if (i != 0) {
                    strOut.AppendText(u" ");
                }
                strReal.SetReal(values[i]);
                strOut.AppendText(strReal.GetText());
            }
            return;
        }
        default:
            strOut.AssignText(nullptr);
            return;
    }
}

bool S3DSceneComposer::Parameter::ParseValue(int32_t nType, int32_t nIndex,
                                             const char16_t* pwszText) {
    switch (nType) {
        case typeMatrix:
        case typeRotation: {
            S3DMatrix m;
            if (!ParameterReadReals(pwszText, m.Data(), 9)) {
                return false;
            }
            SetMatrix(nIndex, m);
            return true;
        }
        case typePosition:
        case typeDirection:
        case typeScale:
        case typeColor: {
            S3DVector v;
            if (!ParameterReadReals(pwszText, v.Data(), 3)) {
                return false;
            }
            SetVector(nIndex, v);
            return true;
        }
        case typeReal: {
            double r = 0.0;
            if (!ParameterReadReals(pwszText, &r, 1)) {
                return false;
            }
            SetReal(nIndex, r);
            return true;
        }
        case typeInteger: {
            const SString str(pwszText != nullptr ? pwszText : u"");
            if (str.IsEmpty()) {
                return false;
            }
            bool bError = true;
            const int64_t n = str.ParseInteger(10, true, &bError);
            if (bError) {
                return false;
            }
            // the value wraps as the integer reader's does
            SetInteger(nIndex, static_cast<int32_t>(static_cast<uint32_t>(n)));
            return true;
        }
        case typeBoolean: {
            const SString str(pwszText != nullptr ? pwszText : u"");
            if (str.CompareText(u"true") == 0) {
                SetBoolean(nIndex, true);
                return true;
            }
            if (str.CompareText(u"false") == 0) {
                SetBoolean(nIndex, false);
                return true;
            }
            return false;
        }
        case typeString:
        case typeCommand:
        case typePose:
        case typeData:
            SetString(nIndex, pwszText);
            return true;
        case typeVector16:
        case typeVector4:
        case typeVector2: {
            const int n = ParameterRealCount(nType);
            double values[16] = {};
            if (!ParameterReadReals(pwszText, values, n)) {
                return false;
            }
            SetValue(nIndex, values, static_cast<uint32_t>(n * sizeof(double)));
            return true;
        }
        default:
            return false;
    }
}

uint32_t S3DSceneComposer::Parameter::PackRGB(const S3DVector& color) {
    const double channels[3] = {color.x, color.y, color.z};
    uint32_t rgb = 0;
    for (double r : channels) {
        const auto f = static_cast<float>(r);
        int32_t n = SaturateToInt32(std::nearbyint(static_cast<double>(f)));
        n = n < 0 ? 0 : (n > 255 ? 255 : n);
        rgb = (rgb << 8) | static_cast<uint32_t>(n);
    }
    return rgb;
}

uint32_t S3DSceneComposer::Parameter::PutTextValue(void* pBuffer, uint32_t nSize,
                                                   const char16_t* pwszText) {
    if (pBuffer == nullptr || nSize < 2) {
        return 0;
    }
    const uint32_t nRoom = nSize / 2 - 1;
    uint32_t n = 0;
    if (pwszText != nullptr) {
        while (n < nRoom && pwszText[n] != 0) {
            ++n;
        }
    }
    auto* p = static_cast<char16_t*>(pBuffer);
    if (n != 0) {
        std::memcpy(p, pwszText, n * sizeof(char16_t));
    }
    p[n] = 0;
    return (n + 1) * 2;
}

uint32_t S3DSceneComposer::Parameter::TakeTextValue(SString& strOut, const void* pBuffer,
                                                    uint32_t nSize) {
    if (pBuffer == nullptr) {
        return 0;
    }
    const auto* p = static_cast<const char16_t*>(pBuffer);
    const uint32_t nUnits = nSize / 2;
    for (uint32_t i = 0; i < nUnits; ++i) {
        if (p[i] == 0) {
            strOut.AssignText(p, static_cast<int>(i));
            return (i + 1) * 2;
        }
    }
    return 0;
}

uint32_t S3DSceneComposer::Parameter::CopyBinaryValue(int32_t nType, void* pTarget,
                                                      const void* pSource, uint32_t nSize) {
    const ValueKind* pKind = GetValueKind(nType);
    if (pKind == nullptr || pKind->m_nBinarySize <= 0 || pTarget == nullptr || pSource == nullptr ||
        nSize != static_cast<uint32_t>(pKind->m_nBinarySize)) {
        return 0;
    }
    std::memcpy(pTarget, pSource, nSize);
    return nSize;
}

// ---------------------------------------------------------------------------

S3DSceneComposer::ParameterProperty::~ParameterProperty() = default;

const char16_t* S3DSceneComposer::ParameterProperty::GetName() {
    return nullptr;
}
void S3DSceneComposer::ParameterProperty::SetName(const char16_t*) {}
int32_t S3DSceneComposer::ParameterProperty::GetPropertyCount() {
    return 0;
}
const char16_t* S3DSceneComposer::ParameterProperty::GetPropertyKey(int32_t) {
    return nullptr;
}
const char16_t* S3DSceneComposer::ParameterProperty::GetPropertyLabel(int32_t) {
    return nullptr;
}
const char16_t* S3DSceneComposer::ParameterProperty::GetPropertyDescription(int32_t) {
    return nullptr;
}
int32_t S3DSceneComposer::ParameterProperty::FindProperty(const char16_t* pwszKey) {
    if (pwszKey == nullptr) {
        return -1;
    }
    const int32_t n = GetPropertyCount();
    for (int32_t i = 0; i < n; ++i) {
        const char16_t* p = GetPropertyKey(i);
        if (p != nullptr && SSystem::vslCompareText(p, pwszKey) == 0) {
            return i;
        }
    }
    return -1;
}
int32_t S3DSceneComposer::ParameterProperty::GetPropertyType(int32_t) {
    return -1;
}
uint32_t S3DSceneComposer::ParameterProperty::GetPropertyFlags(int32_t) {
    return 0;
}
bool S3DSceneComposer::ParameterProperty::GetPropertyRange(int32_t, double&, double&) {
    return false;
}
bool S3DSceneComposer::ParameterProperty::IsPropertyAvailable(int32_t) {
    return true;
}
const char16_t* S3DSceneComposer::ParameterProperty::GetPageName(int32_t) {
    return nullptr;
}
S3DSceneComposer::Sequencer* S3DSceneComposer::ParameterProperty::GetSequencer(int32_t) {
    return nullptr;
}
S3DSceneComposer::Sequencer* S3DSceneComposer::ParameterProperty::GetOrCreateSequencer(int32_t) {
    return nullptr;
}
void S3DSceneComposer::ParameterProperty::RemoveSequencer(int32_t) {}
S3DModelPoseLibrary* S3DSceneComposer::ParameterProperty::GetSharedPoseLibrary() {
    return nullptr;
}

int S3DSceneComposer::ParameterProperty::WritePropertyValues(SSystem::SXMLDocument& element) {
    SString strValue;
    const int32_t n = GetPropertyCount();
    for (int32_t i = 0; i < n; ++i) {
        auto* pChild = new SSystem::SXMLDocument;
        pChild->SetNodeType(SSystem::SXMLDocument::nodeElement);
        pChild->SetTag(GetPropertyKey(i));
        FormatValue(strValue, GetPropertyType(i), i);
        pChild->SetAttribute(u"value", strValue.GetText());
        element.AppendChild(pChild);
    }
    return 0;
}

int S3DSceneComposer::ParameterProperty::ReadPropertyValues(SSystem::SXMLDocument& element) {
    for (uint32_t k = 0; k < element.GetChildCount(); ++k) {
        SSystem::SXMLDocument* pChild = element.GetChildAt(k);
        if (pChild == nullptr || pChild->GetNodeType() != SSystem::SXMLDocument::nodeElement) {
            continue;
        }
        const int32_t i = FindProperty(pChild->GetTag().GetText());
        const SString* pValue = pChild->FindAttribute(u"value");
        if (i < 0 || pValue == nullptr) {
            continue;
        }
        ParseValue(GetPropertyType(i), i, pValue->GetText());
    }
    return 0;
}

}  // namespace MirelGL
