/*
 * Loads an executable module from a chunk file into code and data images plus name tables, then
 * completes addresses inside the code image. ReadModule empties the module, hands each tagged
 * record to a bounds-checking Reader and finishes with CheckReferences. Relocate then stamps the
 * module's VM index into its own addresses and symbols, and turns local class and native numbers
 * into the VM's. LinkImports comes last, once every module in its list has been relocated, because
 * it copies symbol handles that Relocate has rewritten. The two native compiler routines are
 * static and so shared by all modules.
 */
#include "common/vm/vcs_module.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/base/archive/vmc_file.h"
#include "common/base/vsl_file.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::ExecutableModule, "VCSMirel2::ExecutableModule", VSLObject)

namespace VCSMirel2 {

namespace {

// Assembles the value byte by byte, lowest first, so it works at unaligned places and on hosts of
// either byte order: 78 56 34 12 gives 0x12345678. The references into the code image need this,
// as nothing aligns their offsets.
uint32_t LoadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreU32(uint8_t* p, uint32_t n) {
    p[0] = uint8_t(n);
    p[1] = uint8_t(n >> 8);
    p[2] = uint8_t(n >> 16);
    p[3] = uint8_t(n >> 24);
}

// The module's file seen as a base-library file, so that the chunk-file
// container reads it.
class FileAdapter : public VSLFileObject {
public:
    // The file is borrowed: the adapter never closes or deletes it, and it shares the file's one
    // position with the caller.
    explicit FileAdapter(SSystem::SFileInterface* pFile) : m_pFile(pFile) {
        m_nOpenMode = VSL_FILE_READ;
    }
    VSLFileObject* Duplicate() override { return nullptr; }
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        return m_pFile->Read(pBuffer, nBytes);
    }
    // Reports zero bytes written, so nothing can alter the module's file through the adapter.
    uint32_t Write(const void*, uint32_t) override { return 0; }
    uint32_t GetLength() override {
        // Clamped, not cut: a 5 GiB file reports 0xFFFFFFFF here, where a plain cast would report
        // 1 GiB. GetLargeLength gives the exact figure.
        return uint32_t(std::min<uint64_t>(m_pFile->GetLength(), 0xFFFFFFFFu));
    }
    uint32_t Seek(int32_t nOffset, int32_t nMethod) override {
        return uint32_t(m_pFile->Seek(nOffset, nMethod));
    }
    uint32_t GetPosition() override { return uint32_t(m_pFile->GetPosition()); }
    uint64_t GetLargeLength() override { return m_pFile->GetLength(); }
    uint64_t SeekLarge(int64_t nOffset, int32_t nMethod) override {
        return m_pFile->Seek(nOffset, nMethod);
    }
    uint64_t GetLargePosition() override { return m_pFile->GetPosition(); }

private:
    SSystem::SFileInterface* m_pFile;
};

// Compares exactly eight bytes, since a tag carries no terminator. Shorter names must therefore be
// padded with spaces in the literal, as in "header  ". A null tag matches nothing.
bool TagIs(const uint8_t* pTag, const char* pszTag) {
    return pTag != nullptr && std::memcmp(pTag, pszTag, 8) == 0;
}

}  // namespace

// Reads the shapes of the module file within the current record; every count
// is checked against the bytes the record has left before anything is made.
class ExecutableModule::Reader {
public:
    explicit Reader(VMCFile& file) : m_file(file) {}

    // Yields 0 when the position is at or past the end, as the unsigned difference would otherwise
    // wrap to a huge value and let any count pass the checks below.
    uint64_t Remaining() {
        uint64_t nLength = m_file.GetLargeLength();
        uint64_t nPosition = m_file.GetLargePosition();
        return nLength > nPosition ? nLength - nPosition : 0;
    }
    bool ReadBytes(void* p, uint64_t n) {
        auto* pBytes = static_cast<uint8_t*>(p);
        while (n != 0) {
            // Read takes a 32-bit count, so large requests go in pieces of at most 1 GiB: 2.5 GiB
            // is read as 1, 1 and 0.5. A short piece fails the whole call, with the earlier pieces
            // already in the buffer.
            uint32_t nPart = uint32_t(std::min<uint64_t>(n, 0x40000000u));
            if (m_file.Read(pBytes, nPart) != nPart) {
                return false;
            }
            pBytes += nPart;
            n -= nPart;
        }
        return true;
    }
    bool ReadU32(uint32_t& n) {
        uint8_t b[4];
        if (!ReadBytes(b, 4)) {
            return false;
        }
        n = LoadU32(b);
        return true;
    }
    bool ReadString(std::u16string& str) {
        uint32_t nCount;
        // The count is widened before it is multiplied. In 32 bits 0x80000000 * 2 would be 0 and
        // pass the check.
        if (!ReadU32(nCount) || uint64_t(nCount) * 2 > Remaining()) {
            return false;
        }
        std::vector<uint8_t> bytes(size_t(nCount) * 2);
        if (nCount != 0 && !ReadBytes(bytes.data(), bytes.size())) {
            return false;
        }
        str.resize(nCount);
        for (uint32_t i = 0; i < nCount; ++i) {
            // Each character is stored low byte first, so the bytes 41 00 give 'A' on any host.
            str[i] = char16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
        }
        return true;
    }
    // A count of 0 leaves the array as it was; another replaces it.
    bool ReadArray(OffsetArray& array) {
        uint32_t nCount;
        if (!ReadU32(nCount) || uint64_t(nCount) * 4 > Remaining()) {
            return false;
        }
        if (nCount == 0) {
            return true;
        }
        std::vector<uint8_t> bytes(size_t(nCount) * 4);
        if (!ReadBytes(bytes.data(), bytes.size())) {
            return false;
        }
        array.SetCount(nCount);
        // The new length is the only sign of whether SetCount succeeded, and the writes below rely
        // on it.
        if (array.GetLength() != nCount) {
            return false;
        }
        for (uint32_t i = 0; i < nCount; ++i) {
            array[i] = LoadU32(&bytes[4 * i]);
        }
        return true;
    }
    bool ReadStringList(NameTable& table) {
        uint32_t nCount;
        // Each string takes at least the 4 bytes of its own length, so a count above a quarter of
        // the remaining bytes cannot be true and is refused before the loop starts.
        if (!ReadU32(nCount) || uint64_t(nCount) * 4 > Remaining()) {
            return false;
        }
        std::u16string str;
        for (uint32_t i = 0; i < nCount; ++i) {
            // Names are appended in file order because their position matters: Relocate takes
            // entry k as the meaning of local number k in the code image. On failure the names
            // already appended stay in the table.
            if (!ReadString(str) || table.Append(str.data(), int(str.size())) < 0) {
                return false;
            }
        }
        return true;
    }
    bool ReadOffsetList(OffsetMap& map) {
        uint32_t nCount;
        // The smallest entry is 8 bytes: a 4-byte name length and a 4-byte array count, both zero.
        if (!ReadU32(nCount) || uint64_t(nCount) * 8 > Remaining()) {
            return false;
        }
        std::u16string name;
        for (uint32_t i = 0; i < nCount; ++i) {
            auto* pOffsets = new OffsetArray();
            if (pOffsets == nullptr) {
                return false;
            }
            if (!ReadString(name) || !ReadArray(*pOffsets)) {
                delete pOffsets;
                return false;
            }
            if (map.SetAt(SSystem::SString(name.data(), int(name.size())).GetText(), pOffsets) <
                0) {
                return false;
            }
        }
        return true;
    }

private:
    VMCFile& m_file;
};

// Both stay null until a compiler registers. CompileNative then returns 1 and Clear has no release
// routine to call.
ExecutableModule::CompileNativeRoutine ExecutableModule::s_pfnCompileNative = nullptr;
ExecutableModule::ReleaseNativeRoutine ExecutableModule::s_pfnReleaseNative = nullptr;

// Replaces both routines for every module. Clear uses the release routine registered at the time
// it runs, so a change made while modules hold native code hands their old buffers to the new
// routine.
void ExecutableModule::SetCompileNativeRoutine(CompileNativeRoutine pfnCompile,
                                               ReleaseNativeRoutine pfnRelease) {
    s_pfnCompileNative = pfnCompile;
    s_pfnReleaseNative = pfnRelease;
}

namespace {

// Serves the constructor and also ReadModule, which applies it only on meeting a header record. A
// file without that record leaves the header as it was, since Clear does not touch it.
void SetHeaderDefaults(ExecutableModule::MODULE_HEADER& header) {
    std::memset(header.m_reserved, 0, sizeof(header.m_reserved));
    header.m_nInitialStackSize = 4096;
    header.m_nHeapSize = 4096;
    header.m_nMainFunction = ExecutableModule::NO_ENTRY;
    header.m_nStaticInitializer = ExecutableModule::NO_ENTRY;
    header.m_nThirdEntry = ExecutableModule::NO_ENTRY;
}

}  // namespace

// The four image objects live as long as the module. Clear frees their contents but keeps the
// objects, so the pointers handed out by the image getters stay valid across a reload.
ExecutableModule::ExecutableModule()
    : m_pCode(new DualBufferObject()),
      m_pGlobal(new BufferObject()),
      m_pConst(new BufferObject()),
      m_pShared(new BufferObject()) {
    SetHeaderDefaults(m_header);
}

ExecutableModule::~ExecutableModule() {
    // Must come before the deletes, as it works through the image pointers. Called from a
    // destructor, the virtual Clear runs this class's version, even when the object was of a
    // derived class.
    Clear();
    delete m_pCode;
    delete m_pGlobal;
    delete m_pConst;
    delete m_pShared;
}

void ExecutableModule::Clear() {
    for (Buffer* p : {static_cast<Buffer*>(m_pCode), static_cast<Buffer*>(m_pGlobal),
                      static_cast<Buffer*>(m_pConst), static_cast<Buffer*>(m_pShared)}) {
        if (p != nullptr) {
            p->Free();
        }
    }
    m_initFunctions.FreeStorage();
    m_termFunctions.FreeStorage();
    m_classNames.RemoveAll();
    m_nativeNames.RemoveAll();
    m_functions.RemoveAll();
    m_symbols.RemoveAll();
    for (OffsetArray& list : m_selfRefs) {
        list.FreeStorage();
    }
    m_classRefs.FreeStorage();
    m_nativeRefs.FreeStorage();
    for (OffsetMap& map : m_imports) {
        map.RemoveAll();
    }
    // Taken by reference so that the member itself is nulled. That happens with or without a
    // release routine, so no slot still refers to released code. The region below is only a base
    // address and is dropped, not freed.
    for (void*& p : m_pNativeCode) {
        if (p != nullptr && s_pfnReleaseNative != nullptr) {
            s_pfnReleaseNative(p);
        }
        p = nullptr;
    }
    m_pNativeRegion = nullptr;
}

// Asks for rising indexes until GetBlock refuses one. Each request walks from the first block
// again, so the cost grows with the square of the number of blocks.
uint32_t ExecutableModule::FUNCTION_INFO::GetBlockCount() const {
    uint32_t nCount = 0;
    uint32_t nTag, nSize;
    const uint8_t* p;
    while (GetBlock(nCount, nTag, p, nSize)) {
        ++nCount;
    }
    return nCount;
}

// Walks the list from its start, as blocks vary in size and have no index. With data sizes 4 and
// 10 the blocks begin at 0 and 12 and the list ends at 30. Index 2 then fails, since 30 + 8
// exceeds 30. The returned pointer refers into m_blocks and lasts only until that array changes.
bool ExecutableModule::FUNCTION_INFO::GetBlock(uint32_t nIndex, uint32_t& nTag,
                                               const uint8_t*& pData, uint32_t& nSize) const {
    uint64_t nAt = 0;
    uint64_t nLength = m_blocks.GetLength();
    for (uint32_t i = 0;; ++i) {
        // Only the 8-byte head is checked here. That the data fits as well rests on ReadModule
        // storing complete blocks, so other code that fills m_blocks must keep that rule.
        if (nAt + 8 > nLength) {
            return false;
        }
        uint32_t nThisSize = LoadU32(m_blocks.GetData() + nAt + 4);
        if (i == nIndex) {
            nTag = LoadU32(m_blocks.GetData() + nAt);
            nSize = nThisSize;
            pData = m_blocks.GetData() + nAt + 8;
            return true;
        }
        nAt += 8 + uint64_t(nThisSize);
    }
}

// Even a null file empties the module first. After a failure the records read so far remain in the
// tables until the next Clear, so a result of 1 means the contents must not be used.
int ExecutableModule::ReadModule(SSystem::SFileInterface* pFile) {
    Clear();
    if (pFile == nullptr) {
        return 1;
    }
    // Declared before the chunk, so it is destroyed after it and outlives the container that reads
    // through it.
    FileAdapter adapter(pFile);
    VMCFile chunk;
    if (chunk.Open(&adapter, nullptr) != 0) {
        chunk.Close();
        return 1;
    }
    Reader reader(chunk);
    bool bFailed = false;
    // Records may come in any order and none is required. An unknown tag matches no branch and is
    // passed over by AscendRecord, and a missing record leaves its table empty.
    while (!bFailed && chunk.DescendRecord(nullptr) == 0) {
        const uint8_t* pTag = chunk.GetRecordTag();
        if (TagIs(pTag, "header  ")) {
            uint8_t bytes[36];
            SetHeaderDefaults(m_header);
            // The buffer is first filled with the defaults in file layout, so a short record
            // replaces only the leading fields. A 24-byte record supplies the reserved bytes and
            // both sizes, while the three entries stay NO_ENTRY. Bytes beyond 36 are ignored.
            std::memcpy(bytes, m_header.m_reserved, 16);
            uint32_t nDefaults[5] = {m_header.m_nInitialStackSize, m_header.m_nHeapSize,
                                     m_header.m_nMainFunction, m_header.m_nStaticInitializer,
                                     m_header.m_nThirdEntry};
            for (int i = 0; i < 5; ++i) {
                StoreU32(bytes + 16 + 4 * i, nDefaults[i]);
            }
            uint32_t nRead = uint32_t(std::min<uint64_t>(reader.Remaining(), 36));
            bFailed = !reader.ReadBytes(bytes, nRead);
            std::memcpy(m_header.m_reserved, bytes, 16);
            m_header.m_nInitialStackSize = LoadU32(bytes + 16);
            m_header.m_nHeapSize = LoadU32(bytes + 20);
            m_header.m_nMainFunction = LoadU32(bytes + 24);
            m_header.m_nStaticInitializer = LoadU32(bytes + 28);
            m_header.m_nThirdEntry = LoadU32(bytes + 32);
        } else if (TagIs(pTag, "image   ") || TagIs(pTag, "imgglobl") || TagIs(pTag, "imgconst") ||
                   TagIs(pTag, "imgshare")) {
            Buffer* pImage = TagIs(pTag, "image   ")   ? static_cast<Buffer*>(m_pCode)
                             : TagIs(pTag, "imgglobl") ? static_cast<Buffer*>(m_pGlobal)
                             : TagIs(pTag, "imgconst") ? static_cast<Buffer*>(m_pConst)
                                                       : static_cast<Buffer*>(m_pShared);
            uint64_t nLength = reader.Remaining();
            // The whole record is the image. The limit is tested before the cast to 32 bits,
            // because a length of 0x100000010 would otherwise allocate 16 bytes and then read far
            // more into them.
            bFailed = nLength > 0xFFFFFFF0u || pImage->Allocate(uint32_t(nLength), 0) != 0 ||
                      !reader.ReadBytes(pImage->GetData(), nLength);
        } else if (TagIs(pTag, "classinf")) {
            bFailed = !reader.ReadStringList(m_classNames);
        } else if (TagIs(pTag, "initnfnc")) {
            bFailed = !reader.ReadArray(m_initFunctions) || !reader.ReadArray(m_termFunctions);
        } else if (TagIs(pTag, "funcinfo")) {
            uint32_t nCount;
            // 20 is the least a function can take: 16 fixed bytes and a 4-byte name length.
            bFailed = !reader.ReadU32(nCount) || uint64_t(nCount) * 20 > reader.Remaining();
            std::u16string name;
            for (uint32_t i = 0; i < nCount && !bFailed; ++i) {
                uint8_t head[16];
                if (!reader.ReadBytes(head, 16) || !reader.ReadString(name)) {
                    bFailed = true;
                    break;
                }
                auto* pInfo = new FUNCTION_INFO();
                if (pInfo == nullptr) {
                    bFailed = true;
                    break;
                }
                pInfo->m_nFlags = LoadU32(head);
                pInfo->m_nCodeOffset = LoadU32(head + 4);
                // Kept signed: a negative size marks a function without a known extent, which
                // FindFunctionAt passes over.
                pInfo->m_nCodeSize = int32_t(LoadU32(head + 8));
                pInfo->m_nExtraLength = LoadU32(head + 12);
                if (pInfo->m_nExtraLength != 0) {
                    uint32_t nExtra = pInfo->m_nExtraLength;
                    std::vector<uint8_t> extra;
                    if (nExtra > reader.Remaining()) {
                        // The record is not in the map yet, so each early exit has to delete it
                        // here.
                        delete pInfo;
                        bFailed = true;
                        break;
                    }
                    extra.resize(nExtra);
                    if (!reader.ReadBytes(extra.data(), nExtra)) {
                        delete pInfo;
                        bFailed = true;
                        break;
                    }
                    // Complete blocks only: the list ends at a block whose
                    // tag, size or bytes are cut.
                    uint32_t nKeep = 0;
                    uint64_t nScan = 0;
                    // With 30 extra bytes and blocks of 4 and 20, the first ends at 12 and the
                    // second would end at 40, so 12 bytes are kept. m_nExtraLength still holds the
                    // file's 30, so use the length of m_blocks to walk the blocks.
                    while (nScan + 8 <= nExtra) {
                        uint64_t nEnd = nScan + 8 + LoadU32(&extra[size_t(nScan) + 4]);
                        if (nEnd > nExtra) {
                            break;
                        }
                        nScan = nEnd;
                        nKeep = uint32_t(nEnd);
                    }
                    pInfo->m_blocks.SetCount(nKeep);
                    if (nKeep != 0 && pInfo->m_blocks.GetLength() == nKeep) {
                        std::memcpy(pInfo->m_blocks.GetData(), extra.data(), nKeep);
                    }
                }
                if (m_functions.SetAt(SSystem::SString(name.data(), int(name.size())).GetText(),
                                      pInfo) < 0) {
                    bFailed = true;
                }
            }
        } else if (TagIs(pTag, "symblinf")) {
            uint32_t nCount;
            bFailed = !reader.ReadU32(nCount) || uint64_t(nCount) * 20 > reader.Remaining();
            std::u16string name;
            for (uint32_t i = 0; i < nCount && !bFailed; ++i) {
                uint8_t record[16];
                if (!reader.ReadBytes(record, 16) || !reader.ReadString(name)) {
                    bFailed = true;
                    break;
                }
                auto* pInfo = new SYMBOL_INFO();
                if (pInfo == nullptr) {
                    bFailed = true;
                    break;
                }
                // The first eight bytes are carried along uninterpreted. The VM address follows,
                // offset before segment handle.
                std::memcpy(pInfo->m_reserved, record, 8);
                pInfo->m_nOffset = LoadU32(record + 8);
                pInfo->m_hSegment = LoadU32(record + 12);
                if (m_symbols.SetAt(SSystem::SString(name.data(), int(name.size())).GetText(),
                                    pInfo) < 0) {
                    bFailed = true;
                }
            }
        } else if (TagIs(pTag, "linkex64")) {
            uint32_t nFlags = 0;
            if (!reader.ReadU32(nFlags)) {
                nFlags = 0;
            }
            // Bit 0x8 announces a fourth self-reference list and a fourth import list. Without it
            // neither is in the record, and reading one anyway would take the next list's bytes.
            // The || chain reads in file order and stops at the first failure, so its terms cannot
            // be rearranged.
            bool bExtended = (nFlags & 0x8) != 0;
            bFailed = !reader.ReadArray(m_selfRefs[0]) || !reader.ReadArray(m_selfRefs[1]) ||
                      !reader.ReadArray(m_selfRefs[2]) ||
                      (bExtended && !reader.ReadArray(m_selfRefs[3])) ||
                      !reader.ReadOffsetList(m_imports[0]) ||
                      !reader.ReadOffsetList(m_imports[1]) ||
                      !reader.ReadOffsetList(m_imports[2]) ||
                      (bExtended && !reader.ReadOffsetList(m_imports[3]));
        } else if (TagIs(pTag, "refclass")) {
            bFailed = !reader.ReadArray(m_classRefs);
        } else if (TagIs(pTag, "impnativ")) {
            // This record is a container, so its children are entered and left in a loop of their
            // own. The AscendRecord inside closes a child, and the one after the branches closes
            // the container.
            while (!bFailed && chunk.DescendRecord(nullptr) == 0) {
                if (TagIs(chunk.GetRecordTag(), "nakedfnc")) {
                    bFailed =
                        !reader.ReadStringList(m_nativeNames) || !reader.ReadArray(m_nativeRefs);
                }
                chunk.AscendRecord();
            }
        }
        chunk.AscendRecord();
    }
    chunk.Close();
    if (bFailed) {
        return 1;
    }
    // Placing and linking write into the code image at these places.
    return CheckReferences() ? 0 : 1;
}

// Self references and imports are 8 bytes wide, an offset word and a segment word. Class and
// native references are a single 4-byte number. In an image of 100 bytes an address may start at
// 92 but not at 93.
bool ExecutableModule::CheckReferences() const {
    uint64_t nSize = m_pCode->GetSize();
    auto within = [nSize](const OffsetArray& list, uint32_t nWidth) {
        for (uint32_t o : list) {
            // Added in 64 bits, as 0xFFFFFFFC + 8 would wrap to 4 and pass.
            if (uint64_t(o) + nWidth > nSize) {
                return false;
            }
        }
        return true;
    };
    for (const OffsetArray& list : m_selfRefs) {
        if (!within(list, 8)) {
            return false;
        }
    }
    if (!within(m_classRefs, 4) || !within(m_nativeRefs, 4)) {
        return false;
    }
    for (const OffsetMap& map : m_imports) {
        for (uint32_t i = 0; i < map.GetLength(); ++i) {
            const OffsetArray* pList = map.GetAt(i)->m_value;
            if (pList != nullptr && !within(*pList, 8)) {
                return false;
            }
        }
    }
    return true;
}

// Run it once per load. Class and native references are overwritten in place, so a second run
// would take VM numbers for local ones. Self references alone could be placed again, since only
// their index bits are replaced.
uint32_t ExecutableModule::Relocate(int32_t nIndex, NameTable& vmClassNames,
                                    NameTable& vmNativeNames) {
    m_nModuleIndex = nIndex;
    uint8_t* pCode = m_pCode->GetData();
    uint64_t nSize = m_pCode->GetSize();
    uint32_t nLow = uint32_t(nIndex) & 0xFFFFFF;
    for (uint32_t nList : {3u, 0u, 1u, 2u}) {
        for (uint32_t o : m_selfRefs[nList]) {
            // Checked again because a builder can fill the lists through EditSelfReferences
            // without passing ReadModule's check.
            if (uint64_t(o) + 8 <= nSize) {
                // The segment word follows the offset word. Its top 8 bits, the kind, are kept and
                // the low 24 take the module index: with index 5, 0x02000000 becomes 0x02000005.
                StoreU32(pCode + o + 4, (LoadU32(pCode + o + 4) & 0xFF000000u) | nLow);
            }
        }
    }
    auto remap = [pCode, nSize](const NameTable& local, NameTable& global, const OffsetArray& refs,
                                SSystem::SArray<int32_t>* pKept) {
        std::vector<int32_t> map(local.GetCount());
        for (uint32_t k = 0; k < local.GetCount(); ++k) {
            // Maps local number to VM number. If FindOrAdd returns 7 for name 0 and 2 for name 1,
            // a reference holding 1 is rewritten to 2. A negative result means the name has no VM
            // number, and references to it keep their local one.
            map[k] = global.FindOrAdd(local.GetName(k)->GetText());
        }
        if (pKept != nullptr) {
            pKept->SetCount(uint32_t(map.size()));
            // The kept copy is either complete or empty, so a failed allocation never leaves a
            // partial list for FindNativeNameOfIndex.
            if (pKept->GetLength() == map.size()) {
                std::copy(map.begin(), map.end(), pKept->GetData());
            } else {
                pKept->SetCount(0);
            }
        }
        for (uint32_t o : refs) {
            if (uint64_t(o) + 4 > nSize) {
                continue;
            }
            uint32_t nLocal = LoadU32(pCode + o);
            // A number beyond the module's own name table is left as it stands.
            if (nLocal < map.size() && map[nLocal] >= 0) {
                StoreU32(pCode + o, uint32_t(map[nLocal]));
            }
        }
    };
    remap(m_classNames, vmClassNames, m_classRefs, nullptr);
    remap(m_nativeNames, vmNativeNames, m_nativeRefs, &m_nativeIndexes);
    // Symbols get the same index bits, so that LinkImports in other modules can copy a finished
    // address from them.
    for (uint32_t i = 0; i < m_symbols.GetLength(); ++i) {
        SYMBOL_INFO* p = m_symbols.GetAt(i)->m_value;
        p->m_hSegment = (p->m_hSegment & 0xFF000000u) | nLow;
    }
    return m_symbols.GetLength();
}

const char16_t* ExecutableModule::FindNativeNameOfIndex(uint32_t nVmIndex) const {
    // The lists can differ in length, since Relocate empties the index list when it cannot hold
    // every entry.
    const uint32_t nCount = m_nativeIndexes.GetLength() < m_nativeNames.GetCount()
                                ? m_nativeIndexes.GetLength()
                                : m_nativeNames.GetCount();
    for (uint32_t k = 0; k < nCount; ++k) {
        // The sign is tested first, as -1 cast to unsigned would match a request for 0xFFFFFFFF.
        if (m_nativeIndexes[k] >= 0 && uint32_t(m_nativeIndexes[k]) == nVmIndex) {
            return m_nativeNames.GetName(k)->GetText();
        }
    }
    return nullptr;
}

// Slot order decides: the first module that defines a name supplies it. A module's slot must equal
// the index it was relocated with, because function addresses are built from the slot and symbol
// addresses from the stored handle. A missing name counts once, however many places use it. Those
// places stay unchanged and linking goes on.
uint32_t ExecutableModule::LinkImports(ExecutableModule* const* ppModules, uint32_t nCount) {
    uint8_t* pCode = m_pCode->GetData();
    uint64_t nSize = m_pCode->GetSize();
    uint32_t nMissing = 0;
    const OffsetMap& functions = m_imports[3];
    for (uint32_t i = 0; i < functions.GetLength(); ++i) {
        const auto* pElement = functions.GetAt(i);
        const FUNCTION_INFO* pInfo = nullptr;
        uint32_t j = 0;
        for (; j < nCount && pInfo == nullptr; ++j) {
            if (ppModules[j] != nullptr) {
                pInfo = ppModules[j]->FindFunction(pElement->m_strName.GetText());
            }
        }
        if (pInfo == nullptr) {
            ++nMissing;
            continue;
        }
        // The loop advances j once more after a hit: a function found in slot 2 leaves j at 3, and
        // this brings it back. A miss has already continued, so j is at least 1 here.
        --j;
        for (uint32_t o : *pElement->m_value) {
            if (uint64_t(o) + 8 <= nSize) {
                StoreU32(pCode + o, pInfo->m_nCodeOffset);
                // Combines segment kind 1 with the slot, so slot 2 gives 0x01000002. The slot has
                // to fit in 24 bits to leave the kind intact.
                StoreU32(pCode + o + 4, j | 0x01000000u);
            }
        }
    }
    for (uint32_t nList = 0; nList < 3; ++nList) {
        const OffsetMap& symbols = m_imports[nList];
        for (uint32_t i = 0; i < symbols.GetLength(); ++i) {
            const auto* pElement = symbols.GetAt(i);
            const SYMBOL_INFO* pInfo = nullptr;
            for (uint32_t j = 0; j < nCount && pInfo == nullptr; ++j) {
                if (ppModules[j] != nullptr) {
                    pInfo = ppModules[j]->FindSymbol(pElement->m_strName.GetText());
                }
            }
            if (pInfo == nullptr) {
                ++nMissing;
                continue;
            }
            for (uint32_t o : *pElement->m_value) {
                if (uint64_t(o) + 8 <= nSize) {
                    StoreU32(pCode + o, pInfo->m_nOffset);
                    // The handle is copied whole, as the defining module's symbol already carries
                    // both its kind and its module index.
                    StoreU32(pCode + o + 4, pInfo->m_hSegment);
                }
            }
        }
    }
    return nMissing;
}

int ExecutableModule::CompileNative(int nFlag, uint64_t nFeatures) {
    return s_pfnCompileNative != nullptr ? s_pfnCompileNative(this, nFlag, nFeatures) : 1;
}

const char16_t* ExecutableModule::FindFunctionAt(uint32_t nCodeOffset,
                                                 const FUNCTION_INFO** ppInfo) const {
    for (uint32_t i = 0; i < m_functions.GetLength(); ++i) {
        const auto* pElement = m_functions.GetAt(i);
        const FUNCTION_INFO* p = pElement->m_value;
        // The range excludes its end: offset 100 with size 20 covers 100 to 119, and size 0 covers
        // nothing. The negative test must come first, as the cast would turn -1 into nearly 4 GiB.
        if (p->m_nCodeSize >= 0 && nCodeOffset >= p->m_nCodeOffset &&
            uint64_t(nCodeOffset) < uint64_t(p->m_nCodeOffset) + uint32_t(p->m_nCodeSize)) {
            if (ppInfo != nullptr) {
                *ppInfo = p;
            }
            return pElement->m_strName.GetText();
        }
    }
    // Cleared on a miss so that the caller does not go on with a record from an earlier search.
    if (ppInfo != nullptr) {
        *ppInfo = nullptr;
    }
    return nullptr;
}

}  // namespace VCSMirel2
