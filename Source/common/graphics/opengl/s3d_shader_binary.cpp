// The program cache and its file.
#include "common/graphics/opengl/s3d_shader_binary.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/system/s_file.h"
#include "platform/core/error_code.h"
#include "platform/io/file.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(S3DShaderBinary, "S3DShaderBinary", VSLObject)
VSL_IMPLEMENT_DYNAMIC(S3DShaderBinaryLibrary, "S3DShaderBinaryLibrary", VSLObject)

namespace {

// Atomic, so publishing and looking up the library on different threads needs no lock. The pointer
// does not own the library: storing another value deletes nothing.
std::atomic<S3DShaderBinaryLibrary*> g_pLibrary{nullptr};

// The bytes are combined by shifts, so the result does not depend on the host's byte order and p
// needs no alignment: 01 02 00 00 gives 0x0201, which is 513.
uint32_t LoadWord(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// *pnValue is written only when all four bytes arrived; after a short read the caller's value is
// unchanged.
bool ReadWord(SSystem::SInputStream* pStream, uint32_t* pnValue) {
    uint8_t bytes[4];
    if (pStream->Read(bytes, 4) != 4) {
        return false;
    }
    *pnValue = LoadWord(bytes);
    return true;
}

bool WriteWord(SSystem::SOutputStream* pStream, uint32_t nValue) {
    const uint8_t bytes[4] = {uint8_t(nValue), uint8_t(nValue >> 8), uint8_t(nValue >> 16),
                              uint8_t(nValue >> 24)};
    return pStream->Write(bytes, 4) == 4;
}

// Each unit goes out low byte first, whatever the host's order: 0x0416 becomes 16 04. An empty
// string succeeds without calling the sink.
bool WriteUnits(SSystem::SOutputStream* pStream, const char16_t* pUnits, size_t nUnits) {
    std::vector<uint8_t> bytes(nUnits * 2);
    for (size_t i = 0; i < nUnits; ++i) {
        bytes[2 * i] = uint8_t(pUnits[i]);
        bytes[2 * i + 1] = uint8_t(pUnits[i] >> 8);
    }
    return bytes.empty() || pStream->Write(bytes.data(), uint32_t(bytes.size())) == bytes.size();
}

// A position at or past the end yields 0; the plain unsigned difference would wrap to a huge count
// and let Read accept any record.
uint64_t BytesLeft(SSystem::SFileInterface* pFile) {
    const uint64_t nLength = pFile->GetLength();
    const uint64_t nPosition = pFile->GetPosition();
    return nPosition < nLength ? nLength - nPosition : 0;
}

// Reads exactly n bytes (n already checked against what is left).
bool ReadBytes(SSystem::SInputStream* pStream, uint8_t* pOut, uint64_t n) {
    return n == 0 || pStream->Read(pOut, uint32_t(n)) == n;
}

// Accepts an optional minus sign and then digits only, at least one: "-12" gives -12, while "",
// "-", "+5" and " 5" are refused. *pnValue is untouched on refusal.
bool ParseDecimal(const std::u16string& text, int64_t* pnValue) {
    size_t i = 0;
    bool bNegative = false;
    if (i < text.size() && text[i] == u'-') {
        bNegative = true;
        ++i;
    }
    if (i == text.size()) {
        return false;
    }
    // The magnitude is gathered unsigned because that of the smallest int64_t, 2^63, does not fit
    // the signed type; 0 - n then wraps to the right negative value.
    uint64_t n = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9') {
            return false;
        }
        n = n * 10 + uint64_t(text[i] - u'0');
    }
    *pnValue = bNegative ? int64_t(0 - n) : int64_t(n);
    return true;
}

}  // namespace

// ---- S3DShaderBinary --------------------------------------------------------

int S3DShaderBinary::Read(SSystem::SFileInterface* pFile) {
    uint8_t header[16];
    if (BytesLeft(pFile) < 16 || pFile->Read(header, 16) != 16) {
        return 1;
    }
    // The four counts are widened to 64 bits so that the sum below cannot overflow. Name 5, format
    // 16, binary 1000 and text 20 need 10 + 16 + 1000 + 40 = 1066 bytes after the header.
    const uint64_t nName = LoadWord(header), nFormat = LoadWord(header + 4),
                   nBinary = LoadWord(header + 8), nText = LoadWord(header + 12);
    // A record that claims more than the file holds ends the list.
    if (nName * 2 + nFormat + nBinary + nText * 2 > BytesLeft(pFile)) {
        return 1;
    }
    // The buffers are sized only after the claim was checked against the file, so a damaged count
    // cannot ask for more memory than the file has bytes left.
    std::vector<uint8_t> name(size_t(nName * 2));
    m_format.assign(size_t(nFormat), 0);
    m_binary.assign(size_t(nBinary), 0);
    std::vector<uint8_t> text(size_t(nText * 2));
    if (!ReadBytes(pFile, name.data(), name.size()) ||
        !ReadBytes(pFile, m_format.data(), m_format.size()) ||
        !ReadBytes(pFile, m_binary.data(), m_binary.size()) ||
        !ReadBytes(pFile, text.data(), text.size())) {
        return 1;
    }
    std::u16string strName(size_t(nName), u'\0');
    for (size_t i = 0; i < strName.size(); ++i) {
        strName[i] = char16_t(name[2 * i] | name[2 * i + 1] << 8);
    }
    m_strName = SSystem::SString(strName.c_str(), int(strName.size()));
    m_parameterText.assign(size_t(nText + 2), u'\0');
    for (size_t i = 0; i < size_t(nText); ++i) {
        m_parameterText[i] = char16_t(text[2 * i] | text[2 * i + 1] << 8);
    }
    m_bModified = false;
    // Entries: name, 0, value, 0, one skipped unit; parsed within the text's
    // own length (the two extra zero units end the last value).
    m_parameters.clear();
    size_t nPos = 0;
    const size_t nEnd = size_t(nText);
    // The text "ab", 0, "7", 0, 0 has six units: the name at 0 moves nPos to 3, and the value "7"
    // moves it by 1 + 2 to 6, which ends the loop.
    while (nPos < nEnd) {
        const char16_t* pName = &m_parameterText[nPos];
        std::u16string strKey(pName);
        nPos += strKey.size() + 1;
        // A name without its own terminator ends at the first extra zero, so the value starts at P
        // + 1 at the latest, on the second extra zero, and reads as empty.
        std::u16string strValue(nPos < m_parameterText.size() ? &m_parameterText[nPos] : u"");
        nPos += strValue.size() + 2;
        // Entries with an empty name are passed over; when a name occurs twice, the later value
        // stays.
        if (!strKey.empty()) {
            m_parameters[strKey] = strValue;
        }
    }
    return 0;
}

// The text is rebuilt from m_parameters, not from m_parameterText, so values set after reading
// reach the file. The map keeps names sorted, so equal parameters give equal bytes.
int S3DShaderBinary::Write(SSystem::SOutputStream* pStream) const {
    std::u16string text;
    for (const auto& [name, value] : m_parameters) {
        text += name;
        text += u'\0';
        text += value;
        text += u'\0';
        text += u'\0';
    }
    const uint32_t nName = m_strName.GetLength();
    // The counts go out in the order in which Read takes them from its header. The chain stops at
    // the first failed write, which leaves a partial record in the stream; WriteFile copes by
    // writing to a temporary file.
    if (!WriteWord(pStream, nName) || !WriteWord(pStream, uint32_t(m_format.size())) ||
        !WriteWord(pStream, uint32_t(m_binary.size())) ||
        !WriteWord(pStream, uint32_t(text.size())) ||
        !WriteUnits(pStream, m_strName.GetBuffer(), nName) ||
        (!m_format.empty() &&
         pStream->Write(m_format.data(), uint32_t(m_format.size())) != m_format.size()) ||
        (!m_binary.empty() &&
         pStream->Write(m_binary.data(), uint32_t(m_binary.size())) != m_binary.size()) ||
        !WriteUnits(pStream, text.data(), text.size())) {
        return 1;
    }
    return 0;
}

// pFormat must point to 16 readable bytes. Their first word is the key that GetKey reports, so
// calling this on a binary that is already in a library changes what Find matches.
void S3DShaderBinary::SetProgram(const void* pFormat, const void* pBytes, uint32_t nBytes) {
    const auto* p = static_cast<const uint8_t*>(pFormat);
    m_format.assign(p, p + 16);
    const auto* b = static_cast<const uint8_t*>(pBytes);
    m_binary.assign(b, b + nBytes);
}

// Replaces an earlier value of the same name. The flag set here is the binary's own; the library's
// IsModified reports a separate one.
void S3DShaderBinary::SetParameter(const char16_t* pwszName, int64_t nValue) {
    m_bModified = true;
    const SSystem::SString strValue = SSystem::SString::FromInteger(nValue);
    m_parameters[std::u16string(pwszName)] =
        std::u16string(strValue.GetBuffer(), strValue.GetLength());
}

// A value that is not a plain decimal integer counts as missing, and *pnValue is then left alone.
bool S3DShaderBinary::GetParameter(const char16_t* pwszName, int64_t* pnValue) const {
    auto it = m_parameters.find(std::u16string(pwszName));
    return it != m_parameters.end() && ParseDecimal(it->second, pnValue);
}

bool S3DShaderBinary::GetKey(uint32_t* pnKey) const {
    if (m_format.size() < 4) {
        return false;
    }
    *pnKey = LoadWord(m_format.data());
    return true;
}

// ---- S3DShaderBinaryLibrary -------------------------------------------------

S3DShaderBinaryLibrary::~S3DShaderBinaryLibrary() {
    DeleteAll();
}

// Read calls this while it already holds m_cs, and Add and Get call Find in the same way, so the
// critical section has to let its owner enter again.
void S3DShaderBinaryLibrary::DeleteAll() {
    SSystem::SCriticalSectionLock lock(m_cs);
    for (S3DShaderBinary* p : m_binaries) {
        delete p;
    }
    m_binaries.clear();
    m_headers.clear();
    m_bModified = false;
}

int S3DShaderBinaryLibrary::Read(SSystem::SFileInterface* pFile, uint32_t nVersion) {
    SSystem::SCriticalSectionLock lock(m_cs);
    // The old contents go before the version is looked at, so a file of another version leaves the
    // library empty, not stale.
    DeleteAll();
    uint32_t nFileVersion = 0, nHeaders = 0;
    if (!ReadWord(pFile, &nFileVersion) || nFileVersion != nVersion ||
        !ReadWord(pFile, &nHeaders)) {
        return 1;
    }
    for (uint32_t i = 0; i < nHeaders; ++i) {
        HeaderEntry entry;
        if (!ReadWord(pFile, &entry.nValue) || pFile->ReadString(entry.str[0]) != 0 ||
            pFile->ReadString(entry.str[1]) != 0 || pFile->ReadString(entry.str[2]) != 0) {
            return 1;
        }
        m_headers.push_back(std::move(entry));
    }
    // The file holds no record count: the first record that cannot be read, which includes the
    // plain end of the file, ends the loop and is not an error. Its partly filled object is
    // deleted here.
    for (;;) {
        auto* pBinary = new S3DShaderBinary;
        if (pBinary->Read(pFile) != 0) {
            delete pBinary;
            break;
        }
        m_binaries.push_back(pBinary);
    }
    return 0;
}

int S3DShaderBinaryLibrary::Write(SSystem::SOutputStream* pStream, uint32_t nVersion) {
    SSystem::SCriticalSectionLock lock(m_cs);
    if (!WriteWord(pStream, nVersion) || !WriteWord(pStream, uint32_t(m_headers.size()))) {
        return 1;
    }
    for (const HeaderEntry& entry : m_headers) {
        if (!WriteWord(pStream, entry.nValue) || pStream->WriteString(entry.str[0]) != 0 ||
            pStream->WriteString(entry.str[1]) != 0 || pStream->WriteString(entry.str[2]) != 0) {
            return 1;
        }
    }
    for (const S3DShaderBinary* p : m_binaries) {
        if (p->Write(pStream) != 0) {
            return 1;
        }
    }
    return 0;
}

int S3DShaderBinaryLibrary::WriteFile(SSystem::SFileOpener* pOpener, const char16_t* pwszPath,
                                      uint32_t nVersion) {
    SSystem::SString strTemporary(pwszPath);
    strTemporary.AssignText((std::u16string(pwszPath) + u".tmp").c_str());
    const uint32_t nMode = SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_WRITE;
    SSystem::SFileInterface* pFile = pOpener != nullptr
                                         ? pOpener->NewOpen(strTemporary, nMode)
                                         : SSystem::SFile::OpenPlainFile(strTemporary, nMode);
    if (pFile == nullptr) {
        return 1;
    }
    // Held from the writing until m_bModified is cleared, so an Add from another thread cannot
    // fall between the two and have its change marked as saved.
    SSystem::SCriticalSectionLock lock(m_cs);
    const int nResult = Write(pFile, nVersion);
    // The file object is deleted before the path is removed or renamed, so neither is done while
    // this method still has the file open.
    delete pFile;
    if (nResult != 0) {
        if (pOpener != nullptr) {
            pOpener->RemoveFile(strTemporary);
        } else {
            SSystem::SFile::PlainRemoveFile(strTemporary);
        }
        return 1;
    }
    int nRenamed;
    if (pOpener != nullptr) {
        pOpener->RemoveFile(pwszPath);
        nRenamed = pOpener->RenameFile(strTemporary, pwszPath);
    } else {
        // Over an existing file in one step, so that a crash leaves the old
        // cache or the new one, never none; a first file by its rename.
        const uint32_t nReplaced =
            Platform::ReplaceFile(SSystem::SFileNarrowPath(pwszPath).c_str(),
                                  SSystem::SFileNarrowPath(strTemporary).c_str(), nullptr);
        nRenamed = nReplaced == Platform::kErrorSuccess ? 0
                   : nReplaced == Platform::kErrorFileNotFound
                       ? SSystem::SFile::PlainRenameFile(strTemporary, pwszPath)
                       : 1;
    }
    // A failed rename removes the temporary file and leaves m_bModified as it was, so a later call
    // can still see that there is something to write.
    if (nRenamed != 0) {
        if (pOpener != nullptr) {
            pOpener->RemoveFile(strTemporary);
        } else {
            SSystem::SFile::PlainRemoveFile(strTemporary);
        }
        return 1;
    }
    m_bModified = false;
    return 0;
}

// A linear search; a binary without a format record has no key and is not matched. The index holds
// only while m_cs is held, because Add erases and appends.
int S3DShaderBinaryLibrary::Find(const char16_t* pwszName, uint32_t nKey) {
    SSystem::SCriticalSectionLock lock(m_cs);
    for (size_t i = 0; i < m_binaries.size(); ++i) {
        const S3DShaderBinary* p = m_binaries[i];
        uint32_t nBinaryKey = 0;
        if (p->m_strName == pwszName && p->GetKey(&nBinaryKey) && nBinaryKey == nKey) {
            return int(i);
        }
    }
    return -1;
}

// The library still owns the result. The lock ends on return, so the pointer is good only until
// Add replaces the binary or MatchDriver or DeleteAll drops it.
S3DShaderBinary* S3DShaderBinaryLibrary::Get(const char16_t* pwszName, uint32_t nKey) {
    SSystem::SCriticalSectionLock lock(m_cs);
    const int i = Find(pwszName, nKey);
    return i >= 0 ? m_binaries[size_t(i)] : nullptr;
}

int S3DShaderBinaryLibrary::Add(S3DShaderBinary* pBinary) {
    uint32_t nKey = 0;
    if (pBinary == nullptr || !pBinary->GetKey(&nKey)) {
        return 1;
    }
    SSystem::SCriticalSectionLock lock(m_cs);
    const int i = Find(pBinary->m_strName, nKey);
    // A different binary of the same name and key is deleted. The same object added again is only
    // taken out and appended once more: adding A to [A, B] gives [B, A], and deleting it would
    // leave a dangling pointer.
    if (i >= 0 && m_binaries[size_t(i)] != pBinary) {
        delete m_binaries[size_t(i)];
        m_binaries.erase(m_binaries.begin() + i);
    } else if (i >= 0) {
        m_binaries.erase(m_binaries.begin() + i);
    }
    m_binaries.push_back(pBinary);
    m_bModified = true;
    return 0;
}

bool S3DShaderBinaryLibrary::MatchDriver(const char* pszVendor, const char* pszRenderer,
                                         const char* pszVersion) {
    SSystem::SCriticalSectionLock lock(m_cs);
    const SSystem::SString strVendor(pszVendor != nullptr ? pszVendor : "");
    const SSystem::SString strRenderer(pszRenderer != nullptr ? pszRenderer : "");
    const SSystem::SString strVersion(pszVersion != nullptr ? pszVersion : "");
    for (const HeaderEntry& entry : m_headers) {
        if (entry.nValue == kDriverHeader && entry.str[0] == strVendor &&
            entry.str[1] == strRenderer && entry.str[2] == strVersion) {
            return true;
        }
    }
    const bool bHadBinaries = !m_binaries.empty();
    // The binaries are deleted here and not through DeleteAll, which would also clear m_bModified
    // and lose a change that is still to be written.
    for (S3DShaderBinary* p : m_binaries) {
        delete p;
    }
    m_binaries.clear();
    m_headers.clear();
    HeaderEntry entry;
    entry.nValue = kDriverHeader;
    entry.str[0] = strVendor;
    entry.str[1] = strRenderer;
    entry.str[2] = strVersion;
    m_headers.push_back(std::move(entry));
    // Only lost binaries make the library modified; naming the driver in an empty library gives no
    // reason to write the file.
    m_bModified = m_bModified || bHadBinaries;
    return false;
}

uint32_t S3DShaderBinaryLibrary::GetBinaryCount() {
    SSystem::SCriticalSectionLock lock(m_cs);
    return uint32_t(m_binaries.size());
}

S3DShaderBinary* S3DShaderBinaryLibrary::GetBinary(uint32_t nIndex) {
    SSystem::SCriticalSectionLock lock(m_cs);
    return nIndex < m_binaries.size() ? m_binaries[nIndex] : nullptr;
}

S3DShaderBinaryLibrary* mglGetShaderBinaryLibrary() {
    return g_pLibrary.load();
}

void mglSetShaderBinaryLibrary(S3DShaderBinaryLibrary* pLibrary) {
    g_pLibrary.store(pLibrary);
}

}  // namespace MirelGL
