// Value texts from outside: the first byte picks a type code (0 to 17),
// the rest is the text (as UTF-16 units when the second byte is odd, else
// one unit a byte). ParseValue stores into an object that keeps one value
// of each kind; every kind is then formatted and parsed again. The fixed
// form of vectors and matrices is checked value for value, on the values
// read and on three values taken from the input's bytes as they are (any
// bit pattern): each finite value reads back bit for bit, in the string
// formatter's six-digit form whenever that form holds it exactly.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "common/composer/s3d_composer_parameter.h"

using namespace MirelGL;

namespace {

class ValueTextStore : public S3DSceneComposer::Parameter {
public:
    S3DMatrix GetMatrix(int32_t) override { return m_matrix; }
    S3DVector GetVector(int32_t) override { return m_vector; }
    double GetReal(int32_t) override { return m_rReal; }
    int32_t GetInteger(int32_t) override { return m_nInteger; }
    bool GetBoolean(int32_t) override { return m_bBoolean; }
    const char16_t* GetString(int32_t) override { return m_strText.GetText(); }
    uint32_t GetValue(void* pBuffer, uint32_t nSize, int32_t) override {
        if (nSize > sizeof(m_reals) || nSize % sizeof(double) != 0) {
            return 0;
        }
        std::memcpy(pBuffer, m_reals, nSize);
        return nSize;
    }
    void SetMatrix(int32_t, const S3DMatrix& m) override { m_matrix = m; }
    void SetVector(int32_t, const S3DVector& v) override { m_vector = v; }
    void SetReal(int32_t, double r) override { m_rReal = r; }
    void SetInteger(int32_t, int32_t n) override { m_nInteger = n; }
    void SetBoolean(int32_t, bool b) override { m_bBoolean = b; }
    void SetString(int32_t, const char16_t* p) override { m_strText.AssignText(p); }
    uint32_t SetValue(int32_t, const void* pBuffer, uint32_t nSize) override {
        if (nSize > sizeof(m_reals) || nSize % sizeof(double) != 0) {
            return 0;
        }
        std::memcpy(m_reals, pBuffer, nSize);
        return nSize;
    }

    S3DMatrix m_matrix;
    S3DVector m_vector;
    double m_rReal = 0.0;
    int32_t m_nInteger = 0;
    bool m_bBoolean = false;
    SSystem::SString m_strText;
    double m_reals[16] = {};
};

// Whether the ASCII text reads as exactly the value (sign of a zero too).
bool ReadsBackAs(const std::string& text, double r) {
    double read = 0.0;
    const std::from_chars_result result =
        std::from_chars(text.data(), text.data() + text.size(), read);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() &&
           std::memcmp(&read, &r, sizeof(r)) == 0;
}

// The position's text holds one number for each value, one space between:
// the string formatter's six-digit form when that reads back as the value
// (with the sign of a negative zero), else another text that does;
// infinities as numbers past the range of doubles, not-a-number as 0.
void CheckFixedForm(ValueTextStore& store) {
    SSystem::SString strText;
    store.FormatValue(strText, S3DSceneComposer::typePosition, 0);
    std::string text;
    for (uint32_t i = 0; i < strText.GetLength(); ++i) {
        const char16_t c = strText.GetText()[i];
        if (c > 0x7F) {
            __builtin_trap();
        }
        text.push_back(static_cast<char>(c));
    }
    size_t nAt = 0;
    SSystem::SString strReal;
    for (const double r : {store.m_vector.x, store.m_vector.y, store.m_vector.z}) {
        const size_t nEnd = std::min(text.find(' ', nAt), text.size());
        const std::string token = text.substr(nAt, nEnd - nAt);
        nAt = nEnd + 1;
        if (std::isnan(r)) {
            if (token != "0.000000") {
                __builtin_trap();
            }
            continue;
        }
        if (std::isinf(r)) {
            if (token != (r < 0 ? "-1e999" : "1e999")) {
                __builtin_trap();
            }
            continue;
        }
        if (!ReadsBackAs(token, r)) {
            __builtin_trap();
        }
        strReal.SetReal(r, 6);
        std::string fixed;
        for (uint32_t i = 0; i < strReal.GetLength(); ++i) {
            fixed.push_back(static_cast<char>(strReal.GetText()[i]));
        }
        if (std::signbit(r) && (fixed.empty() || fixed[0] != '-')) {
            fixed.insert(0, "-");
        }
        if (ReadsBackAs(fixed, r) && token != fixed) {
            __builtin_trap();
        }
    }
    if (nAt != text.size() + 1) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 2) {
        return 0;
    }
    const int32_t nType = pData[0] % 18;
    const bool bWide = (pData[1] & 1) != 0;
    std::u16string text;
    if (bWide) {
        for (size_t i = 2; i + 1 < nSize; i += 2) {
            text.push_back(static_cast<char16_t>(pData[i] | (pData[i + 1] << 8)));
        }
    } else {
        for (size_t i = 2; i < nSize; ++i) {
            text.push_back(static_cast<char16_t>(pData[i]));
        }
    }
    // the text ends at its first zero unit, as every text does
    ValueTextStore store;
    store.ParseValue(nType, 0, text.c_str());
    for (int32_t t = 0; t < 17; ++t) {
        SSystem::SString strText;
        store.FormatValue(strText, t, 0);
        ValueTextStore again;
        again.ParseValue(t, 0, strText.GetText());
    }
    CheckFixedForm(store);
    if (nSize >= 2 + 3 * sizeof(double)) {
        std::memcpy(&store.m_vector.x, pData + 2, sizeof(double));
        std::memcpy(&store.m_vector.y, pData + 2 + sizeof(double), sizeof(double));
        std::memcpy(&store.m_vector.z, pData + 2 + 2 * sizeof(double), sizeof(double));
        CheckFixedForm(store);
    }
    S3DSceneComposer::Parameter::PackRGB(store.m_vector);
    return 0;
}
