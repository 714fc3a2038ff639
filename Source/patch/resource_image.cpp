#include "patch/resource_image.h"

#include <cstring>
#include <vector>

#include "common/base/vsl_file.h"
#include "common/base/vsl_string.h"

namespace PatchResourceImage {

namespace {

constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;
constexpr uint32_t kSectionAddress = 0x1000;  // the section's relative virtual address
constexpr uint32_t kHeaderSize = 0x200;       // headers, rounded up to the file alignment
constexpr uint32_t kSignatureOffset = 0x40;
constexpr uint32_t kOptionalHeaderSize = 224;
constexpr uint32_t kDataAlignment = 16;
constexpr uint32_t kCopyBlock = 65536;
constexpr uint32_t kMaxTextLength = 255;

uint64_t AlignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

class Bytes {
public:
    explicit Bytes(size_t size) : m_bytes(size, 0) {}
    void Put16(size_t at, uint32_t value) { PutLittle(at, value, 2); }
    void Put32(size_t at, uint32_t value) { PutLittle(at, value, 4); }
    void PutText(size_t at, const char* pszText) {
        std::memcpy(&m_bytes[at], pszText, std::strlen(pszText));
    }
    uint8_t* Data() { return m_bytes.data(); }
    size_t Size() const { return m_bytes.size(); }

private:
    void PutLittle(size_t at, uint32_t value, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            m_bytes[at + i] = uint8_t(value >> (8 * i));
        }
    }
    std::vector<uint8_t> m_bytes;
};

// The directory's offsets of the type and name strings and of the data.
struct DirectoryLayout {
    uint32_t typeDirectory = 24;
    uint32_t languageDirectory = 48;
    uint32_t dataEntry = 72;
    uint32_t typeString = 88;
    uint32_t nameString = 0;
    uint32_t data = 0;
};

bool WriteAll(VSLFileObject* pOutput, const void* pBytes, uint32_t nCount) {
    return pOutput->Write(pBytes, nCount) == nCount;
}

}  // namespace

uint64_t MaximumDataSize() {
    // The directory, with texts of the greatest length, in front of the data;
    // the section's raw size and the image size must stay 32-bit.
    const uint64_t directory = AlignUp(88 + 2 * (2 + 2 * kMaxTextLength), kDataAlignment);
    return 0xFFFFFFFFull - kSectionAddress - kSectionAlignment - directory + 1;
}

int Write(VSLFileObject* pOutput, const char* pszType, const char* pszName, uint16_t nLanguage,
          VSLFileObject* pData, uint64_t nDataSize) {
    if (pOutput == nullptr || pData == nullptr || pszType == nullptr || pszName == nullptr ||
        nDataSize > MaximumDataSize()) {
        return 1;
    }
    const EWideString wstrType = EWideString::ConstructFromAnsi(pszType);
    const EWideString wstrName = EWideString::ConstructFromAnsi(pszName);
    if (wstrType.IsEmpty() || wstrName.IsEmpty() || wstrType.GetLength() > kMaxTextLength ||
        wstrName.GetLength() > kMaxTextLength) {
        return 1;
    }

    DirectoryLayout layout;
    layout.nameString = layout.typeString + 2 + 2 * wstrType.GetLength();
    layout.data =
        uint32_t(AlignUp(layout.nameString + 2 + 2 * wstrName.GetLength(), kDataAlignment));
    const uint64_t nVirtualSize = layout.data + nDataSize;
    const uint64_t nRawSize = AlignUp(nVirtualSize, kFileAlignment);
    const uint64_t nImageSize = kSectionAddress + AlignUp(nVirtualSize, kSectionAlignment);

    // Headers: DOS stub header, signature, file header, optional header,
    // section table.
    Bytes headers(kHeaderSize);
    headers.PutText(0, "MZ");
    headers.Put32(60, kSignatureOffset);
    headers.PutText(kSignatureOffset, "PE");
    const size_t file = kSignatureOffset + 4;
    headers.Put16(file + 0, 0x014C);  // i386
    headers.Put16(file + 2, 1);       // one section
    headers.Put16(file + 16, kOptionalHeaderSize);
    headers.Put16(file + 18, 0x2102);  // executable image, 32-bit, library
    const size_t optional = file + 20;
    headers.Put16(optional + 0, 0x010B);              // PE32
    headers.Put32(optional + 8, uint32_t(nRawSize));  // initialised data
    headers.Put32(optional + 24, kSectionAddress);    // base of data
    headers.Put32(optional + 28, 0x10000000);         // image base
    headers.Put32(optional + 32, kSectionAlignment);
    headers.Put32(optional + 36, kFileAlignment);
    headers.Put16(optional + 40, 4);  // operating system version 4.0
    headers.Put16(optional + 48, 4);  // subsystem version 4.0
    headers.Put32(optional + 56, uint32_t(nImageSize));
    headers.Put32(optional + 60, kHeaderSize);
    headers.Put16(optional + 68, 2);                        // graphical subsystem
    headers.Put32(optional + 72, 0x100000);                 // stack reserve
    headers.Put32(optional + 76, 0x1000);                   // stack commit
    headers.Put32(optional + 80, 0x100000);                 // heap reserve
    headers.Put32(optional + 84, 0x1000);                   // heap commit
    headers.Put32(optional + 92, 16);                       // data directories
    headers.Put32(optional + 96 + 2 * 8, kSectionAddress);  // the resource directory
    headers.Put32(optional + 96 + 2 * 8 + 4, uint32_t(nVirtualSize));
    const size_t section = optional + kOptionalHeaderSize;
    headers.PutText(section, ".rsrc");
    headers.Put32(section + 8, uint32_t(nVirtualSize));
    headers.Put32(section + 12, kSectionAddress);
    headers.Put32(section + 16, uint32_t(nRawSize));
    headers.Put32(section + 20, kHeaderSize);
    headers.Put32(section + 36, 0x40000040);  // initialised data, readable

    // The resource directory: type (named), name (named), language.
    Bytes directory(layout.data);
    auto putDirectory = [&](uint32_t at, uint16_t named, uint16_t numbered) {
        directory.Put16(at + 12, named);
        directory.Put16(at + 14, numbered);
    };
    putDirectory(0, 1, 0);
    directory.Put32(16, 0x80000000u | layout.typeString);
    directory.Put32(20, 0x80000000u | layout.typeDirectory);
    putDirectory(layout.typeDirectory, 1, 0);
    directory.Put32(layout.typeDirectory + 16, 0x80000000u | layout.nameString);
    directory.Put32(layout.typeDirectory + 20, 0x80000000u | layout.languageDirectory);
    putDirectory(layout.languageDirectory, 0, 1);
    directory.Put32(layout.languageDirectory + 16, nLanguage);
    directory.Put32(layout.languageDirectory + 20, layout.dataEntry);
    directory.Put32(layout.dataEntry + 0, kSectionAddress + layout.data);
    directory.Put32(layout.dataEntry + 4, uint32_t(nDataSize));
    auto putString = [&](uint32_t at, const EWideString& wstrText) {
        directory.Put16(at, wstrText.GetLength());
        for (uint32_t i = 0; i < wstrText.GetLength(); ++i) {
            directory.Put16(at + 2 + 2 * i, wstrText.GetText()[i]);
        }
    };
    putString(layout.typeString, wstrType);
    putString(layout.nameString, wstrName);

    if (!WriteAll(pOutput, headers.Data(), uint32_t(headers.Size())) ||
        !WriteAll(pOutput, directory.Data(), uint32_t(directory.Size()))) {
        return 1;
    }
    std::vector<uint8_t> block(kCopyBlock);
    for (uint64_t nDone = 0; nDone < nDataSize;) {
        const uint32_t nChunk =
            nDataSize - nDone >= kCopyBlock ? kCopyBlock : uint32_t(nDataSize - nDone);
        if (pData->Read(block.data(), nChunk) != nChunk ||
            !WriteAll(pOutput, block.data(), nChunk)) {
            return 1;
        }
        nDone += nChunk;
    }
    // The section's raw data fills whole file-alignment units.
    std::vector<uint8_t> padding(size_t(nRawSize - nVirtualSize), 0);
    return padding.empty() || WriteAll(pOutput, padding.data(), uint32_t(padding.size())) ? 0 : 1;
}

}  // namespace PatchResourceImage
