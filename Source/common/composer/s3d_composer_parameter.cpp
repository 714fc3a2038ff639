// The typed-value interface's base behaviours, the text forms of the value
// kinds and the colour packing.
#include "common/composer/s3d_composer_parameter.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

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

// The reading of ParameterReadReals for the form the values are written in: n plain
// decimals ("-" and digits with at most one point, at most 15 significant
// digits and 22 after the point), each ending at a blank (a unit up to
// 0x20) or the text's end. The system layer's reader takes such a number's
// digits as one integer and divides it once by the power of ten, as here,
// so the values are the same bits. False for any other text (the caller
// then reads it with the system layer's reader); the values may then have
// been written in part.
bool ParameterReadPlainReals(const char16_t* p, double* pValues, int n) {
    static constexpr double kPowers[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (p == nullptr) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        while (*p != 0 && *p <= 0x20) {
            ++p;
        }
        const bool bNegative = *p == u'-';
        if (bNegative) {
            ++p;
        }
        if (*p < u'0' || *p > u'9') {
            return false;
        }
        uint64_t nMantissa = 0;
        uint32_t nDigits = 0;    // significant digits
        uint32_t nFraction = 0;  // digits after the point
        for (; *p >= u'0' && *p <= u'9'; ++p) {
            if (nDigits != 0 || *p != u'0') {
                nMantissa = nMantissa * 10 + static_cast<uint64_t>(*p - u'0');
                ++nDigits;
            }
            if (nDigits > 15) {
                return false;
            }
        }
        if (*p == u'.') {
            for (++p; *p >= u'0' && *p <= u'9'; ++p) {
                if (nDigits != 0 || *p != u'0') {
                    nMantissa = nMantissa * 10 + static_cast<uint64_t>(*p - u'0');
                    ++nDigits;
                }
                ++nFraction;
                if (nDigits > 15 || nFraction > 22) {
                    return false;
                }
            }
        }
        if (*p > 0x20) {
            return false;
        }
        double r = 0.0;
        if (nDigits != 0) {
            const auto m = static_cast<double>(nMantissa);
            r = nFraction == 0 ? m * kPowers[0] : m / kPowers[nFraction];
        }
        pValues[i] = bNegative ? -r : r;
    }
    return true;
}

// Reads exactly n numbers (more are ignored) with the system layer's
// reader; false when fewer are there. Plain decimals take the short way.
bool ParameterReadReals(const char16_t* pwszText, double* pValues, int n) {
    if (ParameterReadPlainReals(pwszText, pValues, n)) {
        return true;
    }
    SStringParser parser;
    parser.AttachBuffer(pwszText != nullptr ? pwszText : u"", -1);
    return parser.ReadRealArray(pValues, n) == n;
}

// The units of "%.6f" for a value below 2^63 / 10^6 in magnitude, or 0
// when the value is larger (or not a number), written at p (room for 32).
uint32_t ParameterSixDigitUnits(char16_t* p, double rValue) {
    constexpr int64_t s = 1000000;
    constexpr int kDigits = 6;
    // the integer part truncated toward zero, as the processor gives it:
    // values that do not fit (and not-a-number) give the smallest value
    auto truncate = [](double r) -> int64_t {
        if (!(r > -9223372036854775808.0 && r < 9223372036854775808.0)) {
            return std::numeric_limits<int64_t>::min();
        }
        return static_cast<int64_t>(r);
    };
    uint32_t n = 0;
    if (std::signbit(rValue)) {
        p[n++] = u'-';
        rValue = -rValue;
    }
    if (truncate(rValue * static_cast<double>(s) + 0.5) / s < 0) {
        return 0;
    }
    const double rWhole = std::floor(rValue);
    int64_t nInteger = static_cast<int64_t>(rWhole);
    int64_t f = truncate((rValue - rWhole) * static_cast<double>(s) + 0.5);
    if (f >= s) {
        nInteger += f / s;
        f %= s;
    }
    // the digits two at a time, from a table of the hundred pairs
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char16_t digits[24];
    int nCount = 24;
    auto v = static_cast<uint64_t>(nInteger);
    while (v >= 100) {
        const auto d = static_cast<uint32_t>(v % 100) * 2;
        v /= 100;
        digits[--nCount] = static_cast<char16_t>(kPairs[d + 1]);
        digits[--nCount] = static_cast<char16_t>(kPairs[d]);
    }
    if (v >= 10) {
        const auto d = static_cast<uint32_t>(v) * 2;
        digits[--nCount] = static_cast<char16_t>(kPairs[d + 1]);
        digits[--nCount] = static_cast<char16_t>(kPairs[d]);
    } else {
        digits[--nCount] = static_cast<char16_t>(u'0' + v);
    }
    while (nCount < 24) {
        p[n++] = digits[nCount++];
    }
    p[n++] = u'.';
    // f is below 10^6: its six digits as three pairs
    const auto nFraction = static_cast<uint32_t>(f);
    const uint32_t pairs[3] = {nFraction / 10000 * 2, nFraction / 100 % 100 * 2,
                               nFraction % 100 * 2};
    static_assert(kDigits == 6, "six fraction digits");
    for (uint32_t k = 0; k < 3; ++k) {
        p[n + 2 * k] = static_cast<char16_t>(kPairs[pairs[k]]);
        p[n + 2 * k + 1] = static_cast<char16_t>(kPairs[pairs[k] + 1]);
    }
    return n + static_cast<uint32_t>(kDigits);
}

// Whether the units (ASCII) are read back as exactly the value: the number
// reader rounds a decimal correctly, as from_chars does.
bool ParameterReadsBackAs(const char16_t* p, uint32_t n, double rValue) {
    char text[32];
    for (uint32_t k = 0; k < n; ++k) {
        text[k] = static_cast<char>(p[k]);
    }
    double r = 0.0;
    const std::from_chars_result result = std::from_chars(text, text + n, r);
    return result.ec == std::errc() && result.ptr == text + n &&
           std::memcmp(&r, &rValue, sizeof(r)) == 0;
}

// The units of one matrix or vector component, written at p (room for
// 32); their count. The "%.6f" form when it holds the value exactly (the
// usual case: sign of a zero included), else the shortest decimal that
// reads back as the value (digits, "." and an exponent "e" with its sign,
// all in the number reader's form), so that no finite value is lost. An
// infinity is written as a number too large for a double, which the reader
// reads as that infinity; not-a-number has no form the reader takes and is
// written as 0.
uint32_t ParameterFixedUnits(char16_t* p, double rValue) {
    if (std::isnan(rValue)) {
        return ParameterSixDigitUnits(p, 0.0);
    }
    if (std::isinf(rValue)) {
        const char16_t* pwsz = rValue < 0 ? u"-1e999" : u"1e999";
        uint32_t n = 0;
        while (pwsz[n] != 0) {
            p[n] = pwsz[n];
            ++n;
        }
        return n;
    }
    const uint32_t nFixed = ParameterSixDigitUnits(p, rValue);
    if (nFixed != 0 && ParameterReadsBackAs(p, nFixed, rValue)) {
        return nFixed;
    }
    char text[32];
    const std::to_chars_result result = std::to_chars(text, text + sizeof(text), rValue);
    uint32_t n = 0;
    for (const char* q = text; q < result.ptr; ++q) {
        p[n++] = static_cast<char16_t>(*q);
    }
    return n;
}

// The n values in the form of ParameterFixedUnits, one space between, as the text.
void ParameterFormatFixed(SString& strOut, const double* pValues, int n) {
    char16_t units[9 * 32];
    uint32_t nUnits = 0;
    for (int i = 0; i < n; ++i) {
        if (i != 0) {
            units[nUnits++] = u' ';
        }
        nUnits += ParameterFixedUnits(units + nUnits, pValues[i]);
    }
    strOut.AssignText(units, static_cast<int>(nUnits));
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

// Matrices and vectors are written with six digits after the point (the
// system layer's "%.6f"; its "%f" alone writes the automatic real form)
// whenever those hold the value exactly, else in a form that does (see
// ParameterFixedUnits), formatted here straight into one buffer.
void S3DSceneComposer::Parameter::FormatValue(SString& strOut, int32_t nType, int32_t nIndex) {
    switch (nType) {
        case typeMatrix:
        case typeRotation: {
            const S3DMatrix m = GetMatrix(nIndex);
            const double values[9] = {m.m[0][0], m.m[0][1], m.m[0][2], m.m[1][0], m.m[1][1],
                                      m.m[1][2], m.m[2][0], m.m[2][1], m.m[2][2]};
            ParameterFormatFixed(strOut, values, 9);
            return;
        }
        case typePosition:
        case typeDirection:
        case typeScale:
        case typeColor: {
            const S3DVector v = GetVector(nIndex);
            const double values[3] = {v.x, v.y, v.z};
            ParameterFormatFixed(strOut, values, 3);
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
            // a plain decimal ("-" and up to 18 digits, nothing else) reads
            // as the system layer's integer reader reads it
            if (pwszText != nullptr) {
                const char16_t* p = pwszText + (pwszText[0] == u'-' ? 1 : 0);
                uint64_t nValue = 0;
                int nDigits = 0;
                for (; *p >= u'0' && *p <= u'9' && nDigits <= 18; ++p, ++nDigits) {
                    nValue = nValue * 10 + static_cast<uint64_t>(*p - u'0');
                }
                if (*p == 0 && nDigits != 0 && nDigits <= 18) {
                    if (pwszText[0] == u'-') {
                        nValue = 0 - nValue;
                    }
                    SetInteger(nIndex, static_cast<int32_t>(static_cast<uint32_t>(nValue)));
                    return true;
                }
            }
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
            const char16_t* pwsz = pwszText != nullptr ? pwszText : u"";
            if (SSystem::vslCompareText(pwsz, u"true") == 0) {
                SetBoolean(nIndex, true);
                return true;
            }
            if (SSystem::vslCompareText(pwsz, u"false") == 0) {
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
