#include "common/sprite/mglx_object.h"

#include <atomic>
#include <bit>
#include <climits>
#include <cstring>
#include <new>

#include "common/sprite/mglx_sprite_classes.h"
#include "common/system/s_heap_memory.h"
#include "common/system/s_system_info.h"
#include "common/system/s_thread.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLObject, "MirelGL::MGLObject", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(MGLObjectSavingMapper, "MirelGL::MGLObjectSavingMapper", SSystem::SObject)

MGLObject::NewObjectMap* MGLObject::m_mapNewObjectFunc = nullptr;

namespace {

const bool g_bObjectRegistered = MGLRegisterObjectClass<MGLObject>();

// The thread's nesting of records being read.
thread_local uint32_t t_nRecordDepth = 0;
// Whether a record was left unread at the deepest nesting since the
// thread's outermost record began: that record and every one around it
// then fail, so that no tree reads as whole with a part cut off.
thread_local bool t_bRecordCut = false;

struct RecordDepthGuard {
    RecordDepthGuard() { ++t_nRecordDepth; }
    ~RecordDepthGuard() { --t_nRecordDepth; }
    RecordDepthGuard(const RecordDepthGuard&) = delete;
    RecordDepthGuard& operator=(const RecordDepthGuard&) = delete;
};

constexpr uint32_t kUnknownLength = 0x80000000u;

// Reads a class name: a count of at most kMaxClassNameLength units, checked
// before anything is read further, and the units, into a zero-terminated
// buffer of kMaxClassNameLength + 1 units. False when the stream ends, the
// count is 0 or too large.
bool ReadClassName(SSystem::SFileInterface* pFile, char16_t* pName) {
    uint32_t nCount;
    if (!mglReadRecordWord(pFile, nCount) || nCount == 0 ||
        nCount > MGLObject::kMaxClassNameLength) {
        return false;
    }
    if constexpr (std::endian::native == std::endian::little) {
        // the stored units are the host's own
        if (pFile->Read(pName, nCount * 2) != nCount * 2) {
            return false;
        }
    } else {
        uint8_t abUnits[MGLObject::kMaxClassNameLength * 2];
        if (pFile->Read(abUnits, nCount * 2) != nCount * 2) {
            return false;
        }
        for (uint32_t i = 0; i < nCount; ++i) {
            pName[i] = static_cast<char16_t>(abUnits[2 * i] | abUnits[2 * i + 1] << 8);
        }
    }
    pName[nCount] = 0;
    return true;
}

// A stream position as a signed value (an unknown position reads negative).
int64_t Position(SSystem::SFileInterface* pFile) {
    return static_cast<int64_t>(pFile->GetPosition());
}

constexpr int64_t kHeadFailed = INT64_MIN;

// Writes the head of a record: the class name as a string (count, UTF-16LE
// units) and the length placeholder. Plain ASCII names, which every
// registered class has, go out with the placeholder in one write; others
// through the string converter. The position of the placeholder (negative
// when the stream does not know it), or kHeadFailed.
int64_t WriteRecordHead(SSystem::SFileInterface* pFile, const char* pszName) {
    if (pszName == nullptr) {
        pszName = "";
    }
    // A tree writes many records of few classes: the thread keeps the last
    // head it encoded (class names are the runtime classes' own strings,
    // which live as long as the program).
    thread_local const char* t_pszLastName = nullptr;
    thread_local uint32_t t_nLastBytes = 0;
    thread_local uint8_t t_abLast[4 + 2 * 256 + 4];
    if (pszName != t_pszLastName) {
        uint8_t ab[4 + 2 * 256 + 4];
        uint32_t n = 0;
        while (pszName[n] != 0 && n < 256 && static_cast<unsigned char>(pszName[n]) < 0x80) {
            ab[4 + 2 * n] = static_cast<uint8_t>(pszName[n]);
            ab[5 + 2 * n] = 0;
            ++n;
        }
        if (pszName[n] != 0) {
            if (pFile->WriteString(SSystem::SString(pszName)) != 0) {
                return kHeadFailed;
            }
            const int64_t nStart = Position(pFile);
            return mglWriteRecordWord(pFile, kUnknownLength) ? nStart : kHeadFailed;
        }
        ab[0] = static_cast<uint8_t>(n);
        ab[1] = static_cast<uint8_t>(n >> 8);
        ab[2] = 0;
        ab[3] = 0;
        const uint8_t abPlaceholder[4] = {
            static_cast<uint8_t>(kUnknownLength), static_cast<uint8_t>(kUnknownLength >> 8),
            static_cast<uint8_t>(kUnknownLength >> 16), static_cast<uint8_t>(kUnknownLength >> 24)};
        std::memcpy(ab + 4 + 2 * n, abPlaceholder, 4);
        std::memcpy(t_abLast, ab, 4 + 2 * n + 4);
        t_nLastBytes = 4 + 2 * n + 4;
        t_pszLastName = pszName;
    }
    const int64_t nBefore = Position(pFile);
    if (pFile->Write(t_abLast, t_nLastBytes) != t_nLastBytes) {
        return kHeadFailed;
    }
    return nBefore >= 0 ? nBefore + t_nLastBytes - 4 : nBefore;
}

// Changes with every registration, so that a remembered lookup is known
// to be stale.
std::atomic<uint32_t> g_nObjectMapGeneration{0};

}  // namespace

MGLObject* MGLObject::Duplicate() {
    return nullptr;
}

int MGLObject::Save(SSystem::SFileInterface*) {
    return 0;
}

int MGLObject::Load(SSystem::SFileInterface*) {
    return 0;
}

int MGLObject::Reset() {
    return 0;
}

PFN_NEW_OBJECT MGLObject::RegisterNewObjectFunc(const char* pszClassName, PFN_NEW_OBJECT pfnNew) {
    // Registration runs from static initialisers, before library set-up.
    SSystem::InitializeHeapMemory();
    if (m_mapNewObjectFunc == nullptr) {
        m_mapNewObjectFunc = new (std::nothrow) NewObjectMap();
        if (m_mapNewObjectFunc == nullptr) {
            return pfnNew;
        }
    }
    SSystem::SString strName(pszClassName != nullptr ? pszClassName : "");
    m_mapNewObjectFunc->SetAt(strName.GetText(), pfnNew);
    g_nObjectMapGeneration.fetch_add(1, std::memory_order_release);
    return pfnNew;
}

VSLObject* MGLObject::CreateObject(const char16_t* pwszClassName) {
    // Every class of this library is linked and registered.
    static_cast<void>(mglLinkSpriteClasses());
    if (m_mapNewObjectFunc == nullptr) {
        return nullptr;
    }
    if (pwszClassName == nullptr) {
        pwszClassName = u"";
    }
    // Records of one class tend to follow each other: the thread remembers
    // the last class it found until the map changes.
    thread_local const NewObjectMap::Element* t_pLast = nullptr;
    thread_local uint32_t t_nLastGeneration = 0;
    const uint32_t nGeneration = g_nObjectMapGeneration.load(std::memory_order_acquire);
    const NewObjectMap::Element* pElement = nullptr;
    if (t_pLast != nullptr && t_nLastGeneration == nGeneration &&
        t_pLast->m_strName.CompareText(pwszClassName) == 0) {
        pElement = t_pLast;
    } else {
        pElement = m_mapNewObjectFunc->Find(pwszClassName);
        t_pLast = pElement;
        t_nLastGeneration = nGeneration;
    }
    if (pElement == nullptr || pElement->m_value == nullptr) {
        return nullptr;
    }
    return pElement->m_value();
}

int MGLObject::WriteObject(MGLObject* pObject, SSystem::SFileInterface* pFile) {
    if (pObject == nullptr) {
        return mglWriteRecordWord(pFile, 0) ? 0 : 1;
    }
    const int64_t nStart = WriteRecordHead(pFile, pObject->GetClassName());
    if (nStart == kHeadFailed) {
        return 1;
    }
    const int nResult = pObject->Save(pFile);
    const int64_t nEnd = Position(pFile);
    // The length goes over the placeholder when both positions are known,
    // the body fits a signed 32-bit length and the placeholder lies
    // between them.
    if (nStart >= 0 && nEnd >= 0 && nEnd - nStart >= 4 && nEnd - nStart <= 0x7FFFFFFF) {
        if (static_cast<int64_t>(pFile->Seek(nStart, SSystem::SFILE_SEEK_BEGIN)) == nStart) {
            mglWriteRecordWord(pFile, static_cast<uint32_t>(nEnd - nStart - 4));
        }
        pFile->Seek(nEnd, SSystem::SFILE_SEEK_BEGIN);
    }
    return nResult;
}

namespace {

// The head of the record a thread last read whose class was found: the
// class name's count and units as stored, and the class's creator. A tree
// holds many records of few classes; a record of the same class is read
// with its length in one piece, and made without a lookup.
struct ObjectLastRecordHead {
    uint32_t nGeneration = 0;
    PFN_NEW_OBJECT pfnNew = nullptr;
    uint32_t nBytes = 0;  // count and units; 0: none
    uint8_t abHead[4 + 2 * MGLObject::kMaxClassNameLength];
};
thread_local ObjectLastRecordHead t_lastRecordHead;

// Whether two heads of n bytes are the same (short heads, compared a word
// at a time without a call).
bool ObjectSameHead(const uint8_t* pA, const uint8_t* pB, uint32_t n) {
    if (n < 8) {
        return std::memcmp(pA, pB, n) == 0;
    }
    auto word = [](const uint8_t* p) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    // (the last word may overlap the one before it)
    uint64_t nDifferent = word(pA + n - 8) ^ word(pB + n - 8);
    for (uint32_t i = 0; i + 8 < n; i += 8) {
        nDifferent |= word(pA + i) ^ word(pB + i);
    }
    return nDifferent == 0;
}

uint32_t ObjectWordAt(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The body of a record whose object is made: its length is checked (the
// only negative length a writer leaves is the placeholder), the object
// loads, and the stream goes to the body's end when the length and the
// body's start are known. The object, or null (the object destroyed).
MGLObject* ObjectReadBody(SSystem::SFileInterface* pFile, MGLObject* pObject, uint32_t nLength,
                          int64_t nBodyStart) {
    const auto nBodyLength = static_cast<int32_t>(nLength);
    if (nBodyLength < 0 && nLength != kUnknownLength) {
        delete pObject;
        return nullptr;
    }
    if (pObject->Load(pFile) != 0 || t_bRecordCut) {
        delete pObject;
        return nullptr;
    }
    if (nBodyLength >= 0 && nBodyStart >= 0) {
        pFile->Seek(nBodyStart + nBodyLength, SSystem::SFILE_SEEK_BEGIN);
    }
    return pObject;
}

}  // namespace

MGLObject* MGLObject::ReadObject(SSystem::SFileInterface* pFile) {
    if (t_nRecordDepth >= kMaxRecordDepth) {
        if (!t_bRecordCut) {
            vslDebugPrintf("object records nested deeper than %u levels are not read\n",
                           unsigned(kMaxRecordDepth));
            t_bRecordCut = true;
        }
        return nullptr;
    }
    if (t_nRecordDepth == 0) {
        t_bRecordCut = false;
    }
    RecordDepthGuard depth;
    ObjectLastRecordHead& last = t_lastRecordHead;
    const uint32_t nGeneration = g_nObjectMapGeneration.load(std::memory_order_acquire);
    if (last.nBytes != 0 && last.nGeneration != nGeneration) {
        last.nBytes = 0;
    }
    // The same class as the last record: the name and the length in one
    // read, on a stream that can go back when the class differs.
    if (last.nBytes != 0 && pFile->IsSeekable()) {
        const int64_t nRecordStart = Position(pFile);
        if (nRecordStart >= 0) {
            uint8_t abHead[4 + 2 * kMaxClassNameLength + 4];
            const uint32_t nHeadBytes = last.nBytes + 4;
            const uint32_t nRead = pFile->Read(abHead, nHeadBytes);
            if (nRead == nHeadBytes && ObjectSameHead(abHead, last.abHead, last.nBytes)) {
                VSLObject* pCreated = last.pfnNew();
                MGLObject* pObject = vslDynamicCastOrDelete<MGLObject>(pCreated);
                if (pObject == nullptr) {
                    return nullptr;
                }
                return ObjectReadBody(pFile, pObject, ObjectWordAt(abHead + last.nBytes),
                                      nRecordStart + nHeadBytes);
            }
            if (nRead != 0 && static_cast<int64_t>(pFile->Seek(
                                  nRecordStart, SSystem::SFILE_SEEK_BEGIN)) != nRecordStart) {
                return nullptr;
            }
        }
    }
    char16_t awszName[kMaxClassNameLength + 1];
    if (!ReadClassName(pFile, awszName)) {
        return nullptr;
    }
    VSLObject* pCreated = CreateObject(awszName);
    MGLObject* pObject = vslDynamicCastOrDelete<MGLObject>(pCreated);
    if (pObject == nullptr) {
        return nullptr;
    }
    // Remembered as stored: the count and the units, little-endian.
    uint32_t nUnits = 0;
    while (awszName[nUnits] != 0) {
        last.abHead[4 + 2 * nUnits] = static_cast<uint8_t>(awszName[nUnits]);
        last.abHead[5 + 2 * nUnits] = static_cast<uint8_t>(awszName[nUnits] >> 8);
        ++nUnits;
    }
    last.abHead[0] = static_cast<uint8_t>(nUnits);
    last.abHead[1] = static_cast<uint8_t>(nUnits >> 8);
    last.abHead[2] = 0;
    last.abHead[3] = 0;
    last.nBytes = 0;
    if (const NewObjectMap::Element* pElement = m_mapNewObjectFunc->Find(awszName)) {
        last.pfnNew = pElement->m_value;
        last.nGeneration = nGeneration;
        last.nBytes = pElement->m_value != nullptr ? 4 + 2 * nUnits : 0;
    }
    uint32_t nLength;
    if (!mglReadRecordWord(pFile, nLength)) {
        delete pObject;
        return nullptr;
    }
    return ObjectReadBody(pFile, pObject, nLength, Position(pFile));
}

// ------------------------------------------------------------ saving mapper

namespace {
constexpr const char16_t* kMapperKey = u"MGLObjectSavingMapper";
}

MGLObjectSavingMapper* MGLObjectSavingMapper::GetCurrent() {
    auto* pStored = static_cast<VSLObject*>(SSystem::SThread::GetLocalStorage(kMapperKey));
    return vslDynamicCast<MGLObjectSavingMapper>(pStored);
}

MGLObjectSavingMapper* MGLObjectSavingMapper::SetCurrent(MGLObjectSavingMapper* pMapper) {
    MGLObjectSavingMapper* pPrevious = GetCurrent();
    SSystem::SThread::SetLocalStorage(kMapperKey, static_cast<VSLObject*>(pMapper));
    return pPrevious;
}

int MGLObjectSavingMapper::WriteObjectReference(SSystem::SFileInterface* pFile,
                                                SSystem::SObject* pObject) {
    SSystem::SString strName;
    if (MGLObjectSavingMapper* pMapper = GetCurrent(); pMapper != nullptr) {
        strName = pMapper->GetObjectName(pObject);
    }
    pFile->WriteString(strName);
    return pObject != nullptr && strName.IsEmpty() ? 1 : 0;
}

MGLObject* MGLObjectSavingMapper::ReadObjectReference(SSystem::SFileInterface* pFile) {
    SSystem::SString strName;
    if (pFile->ReadString(strName) != 0 || strName.IsEmpty()) {
        return nullptr;
    }
    MGLObjectSavingMapper* pMapper = GetCurrent();
    if (pMapper == nullptr) {
        return nullptr;
    }
    return vslDynamicCast<MGLObject>(pMapper->GetObjectByName(strName));
}

bool mglWriteRecordWord(SSystem::SFileInterface* pFile, uint32_t n) {
    const uint8_t ab[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    return pFile->Write(ab, 4) == 4;
}

bool mglReadRecordWord(SSystem::SFileInterface* pFile, uint32_t& n) {
    uint8_t ab[4];
    if (pFile->Read(ab, 4) != 4) {
        return false;
    }
    n = static_cast<uint32_t>(ab[0]) | static_cast<uint32_t>(ab[1]) << 8 |
        static_cast<uint32_t>(ab[2]) << 16 | static_cast<uint32_t>(ab[3]) << 24;
    return true;
}

}  // namespace MirelGL
