// Joining paths held as narrow strings.
#include "common/base/vsl_string.h"

namespace {

bool IsSeparator(char ch) {
    return ch == '\\' || ch == '/';
}

}  // namespace

// The scan stops at the first separator, so a colon counts only in the first component: "C:\a"
// gives "C:", while "a\b:c" gives an empty string.
EString EString::GetDrivePart() const {
    const char* pText = GetText();
    for (uint32_t i = 0; i < GetLength(); ++i) {
        if (IsSeparator(pText[i])) {
            break;
        }
        if (pText[i] == ':') {
            return Left(static_cast<int>(i + 1));
        }
    }
    return EString();
}

EString EString::JoinPath(const char* pszRelative) const {
    if (pszRelative == nullptr || pszRelative[0] == '\0') {
        return *this;
    }
    // A rooted path replaces everything but the drive: "C:\a" joined with "\b" gives "C:\b".
    if (IsSeparator(pszRelative[0])) {
        return GetDrivePart().Concatenate(pszRelative);
    }
    // A colon before any separator means the argument names its own drive, so this path is
    // dropped.
    for (const char* p = pszRelative; *p != '\0' && !IsSeparator(*p); ++p) {
        if (*p == ':') {
            return EString(pszRelative);
        }
    }
    EString strResult(*this);
    // An empty base gets no separator, which would turn a relative result into a rooted one.
    if (GetLength() != 0 && !IsSeparator(GetText()[GetLength() - 1])) {
        strResult.AppendChar('\\');
    }
    strResult.Append(pszRelative);
    return strResult;
}

EString EString::Right(int nCount) const {
    if (nCount <= 0 || IsEmpty()) {
        return EString();
    }
    const uint32_t nLength = GetLength();
    if (static_cast<uint32_t>(nCount) >= nLength) {
        return *this;
    }
    // For length 5 and nCount 2, the tail starts at index 3.
    return Middle(static_cast<int>(nLength - static_cast<uint32_t>(nCount)));
}
