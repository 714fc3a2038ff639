// Joining paths held as wide strings.
#include "common/base/vsl_string.h"

namespace {

bool IsSeparator(char16_t ch) {
    return ch == u'\\' || ch == u'/';
}

}  // namespace

// Only a colon before the first separator counts: "C:\a" gives "C:", while "a\b:c" gives an empty
// string.
EWideString EWideString::GetDrivePrefix() const {
    const char16_t* pText = GetText();
    for (uint32_t i = 0; i < GetLength(); ++i) {
        if (IsSeparator(pText[i])) {
            break;
        }
        if (pText[i] == u':') {
            return Left(static_cast<int>(i + 1));
        }
    }
    return EWideString();
}

// Resolves the argument against this path. With "C:\a" held here, "b" gives "C:\a\b", "\b" gives
// "C:\b" and "D:b" comes back unchanged. An empty base gets no separator, so the result is not
// turned into a rooted path.
EWideString EWideString::JoinPath(const char16_t* pwszPath) const {
    if (pwszPath == nullptr || pwszPath[0] == 0) {
        return *this;
    }
    if (IsSeparator(pwszPath[0])) {
        return GetDrivePrefix().Concatenate(pwszPath);
    }
    for (const char16_t* p = pwszPath; *p != 0 && !IsSeparator(*p); ++p) {
        if (*p == u':') {
            return EWideString(pwszPath);
        }
    }
    EWideString strResult(*this);
    if (GetLength() != 0 && !IsSeparator(GetText()[GetLength() - 1])) {
        strResult.AppendChar(u'\\');
    }
    strResult.Append(pwszPath);
    return strResult;
}
