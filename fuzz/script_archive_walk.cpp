// The script archiver over arbitrary bytes: the input in a SmartBufferFile,
// opened with PelFileArchiver.openArchive; every directory listed and
// entered, every entry read through descendFile and the inherited read, its
// FileInfo taken, and the entries opened through openFile and read, all
// through the script methods. The walk and the bytes read are bounded so
// that one input stays fast.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/script/od_array.h"
#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"
#include "platform/core/debug_output.h"

namespace {

using namespace Ondrel;
using SSystem::SString;

// The root is depth 0 and a directory at depth 8 still has its files read, but its subdirectories
// are not listed.
constexpr int kWalkMaxDepth = 8;
// Visits count calls of Walk over the whole input, not per directory, so a wide tree is cut off
// just as a deep one is.
constexpr uint32_t kWalkMaxVisits = 128;
constexpr uint32_t kWalkMaxOpens = 64;
// Entry bytes read at most per input.
constexpr int64_t kWalkReadLimit = 1 << 20;

// The static is set up on the first call only, and later inputs reuse the same machine and its
// main context. Each input therefore has to release its objects and clear its exceptions, or they
// would carry over into the next one.
ODVirtualMachine* WalkMachine() {
    static ODVirtualMachine* s_pVM = [] {
        Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
        odRegisterScriptClassLibrary();
        auto* pVM = new ODVirtualMachine;
        pVM->Initialize(0x03);
        return pVM;
    }();
    return s_pVM;
}

// Holds one reference to each object an input obtains, together with the limits that all levels of
// the recursion share.
class ArchiveWalk {
public:
    explicit ArchiveWalk(ODContext* pContext) : m_pContext(pContext) {}
    ~ArchiveWalk() {
        for (ODObject* pObject : m_kept) {
            m_pContext->ReleaseObject(pObject);
        }
    }
    ArchiveWalk(const ArchiveWalk&) = delete;
    ArchiveWalk& operator=(const ArchiveWalk&) = delete;

    // Takes over the caller's reference, which the destructor later gives back, so a kept object
    // must not be released elsewhere. The exception is cleared for a null object too, so that a
    // failed call does not disturb the next one.
    ODObject* Keep(ODObject* pObject) {
        if (pObject != nullptr) {
            m_kept.push_back(pObject);
        }
        m_pContext->ClearException();
        return pObject;
    }
    // A method's result (kept), exceptions discarded.
    ODObject* Call(ODObject* pThis, const char16_t* pwszMethod, std::vector<ODObject*> args = {}) {
        return Keep(m_pContext->CallMethod(pThis, pwszMethod, args.data(),
                                           static_cast<int32_t>(args.size()), 0, nullptr));
    }
    bool CallTrue(ODObject* pThis, const char16_t* pwszMethod, std::vector<ODObject*> args = {}) {
        ODObject* pResult = Call(pThis, pwszMethod, std::move(args));
        return pResult != nullptr && pResult->Dereference()->IsTrue();
    }
    // A failed call, a null result and a result that is no integer all give 0, which ReadAll takes
    // as the end of the data.
    int64_t CallInteger(ODObject* pThis, const char16_t* pwszMethod,
                        std::vector<ODObject*> args = {}) {
        ODObject* pResult = Call(pThis, pwszMethod, std::move(args));
        int64_t n = 0;
        if (pResult == nullptr || !pResult->Dereference()->GetInteger(n)) {
            return 0;
        }
        return n;
    }
    ODObject* Text(const SString& str) { return Keep(m_pContext->NewString(str)); }
    // Copies the listing into plain strings, so the loops in Walk don't depend on the script array
    // while they make further calls. A result that is no array gives an empty list, items without
    // a text are skipped, and at most 256 items are looked at.
    std::vector<SString> Names(ODObject* pThis, const char16_t* pwszMethod, const SString& path) {
        std::vector<SString> names;
        ODObject* pList = Call(pThis, pwszMethod, {Text(path)});
        auto* pArray = pList != nullptr ? vslDynamicCast<ODArray>(pList->Dereference()) : nullptr;
        for (uint32_t i = 0; pArray != nullptr && i < pArray->GetLength() && i < 256; ++i) {
            SString strName;
            ODObject* pItem = pArray->GetItem(m_pContext, i);
            if (pItem != nullptr && pItem->Dereference()->ToString(strName)) {
                names.push_back(strName);
            }
        }
        return names;
    }
    // Reads the file through the script's read(byte[]) within the budget.
    void ReadAll(ODObject* pFile) {
        while (m_nBudget > 0) {
            const int64_t n = CallInteger(pFile, u"read", {m_pBytes});
            if (n <= 0) {
                break;
            }
            // The budget may end below zero: with 1 byte left, a read that returns 4096 leaves
            // -4095. For this reason it is signed and tested with > 0 everywhere.
            m_nBudget -= n;
        }
    }

    // Listing and openFile take the full path, while descendFile and descendDirectory take the
    // bare name and work from the archiver's current directory. That directory must match the path
    // on entry, and every successful descend is paired with an ascend to keep it so.
    void Walk(ODObject* pArchiver, const SString& path, int nDepth) {
        // Incremented before the test, so calls 1 to 128 go on and the 129th returns. Returning
        // here leaves the current directory alone; the caller does the ascending.
        if (++m_nVisits > kWalkMaxVisits || m_nBudget <= 0) {
            return;
        }
        for (const SString& name : Names(pArchiver, u"listFiles", path)) {
            const SString full = path.IsEmpty() ? name : path + SString(u"/") + name;
            // Counts up even when nothing is opened. After 64 entries across the whole input, the
            // rest are read through descendFile only.
            if (m_nOpens++ < kWalkMaxOpens && m_nBudget > 0) {
                ODObject* pEntry = Call(pArchiver, u"openFile", {Text(full)});
                if (pEntry != nullptr && m_pContext->GetException() == nullptr) {
                    Call(pEntry, u"readLine");
                    // Goes back to the start after readLine has moved the position, so that
                    // ReadAll covers the entry's first line as well.
                    Call(pEntry, u"seek", {m_pZero});
                    ReadAll(pEntry);
                }
            }
            // Through the navigation, streamed, in the folder itself.
            if (m_nBudget > 0 &&
                CallTrue(pArchiver, u"descendFile", {Text(name), nullptr, m_pTrue})) {
                Call(pArchiver, u"getCurrentFileInfo");
                Call(pArchiver, u"length");
                ReadAll(pArchiver);
                // Reached only when descendFile returned true; an unpaired ascend would break the
                // match between path and position.
                Call(pArchiver, u"ascendFile");
            }
        }
        if (nDepth >= kWalkMaxDepth) {
            return;
        }
        for (const SString& name : Names(pArchiver, u"listDirectories", path)) {
            const SString full = path.IsEmpty() ? name : path + SString(u"/") + name;
            Call(pArchiver, u"isExisting", {Text(full)});
            if (CallTrue(pArchiver, u"descendDirectory", {Text(name)})) {
                Walk(pArchiver, full, nDepth + 1);
                Call(pArchiver, u"ascendDirectory");
            }
        }
    }

    ODContext* m_pContext;
    std::vector<ODObject*> m_kept;
    ODObject* m_pBytes = nullptr;
    ODObject* m_pZero = nullptr;
    ODObject* m_pTrue = nullptr;
    int64_t m_nBudget = kWalkReadLimit;
    uint32_t m_nVisits = 0;
    uint32_t m_nOpens = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // An input of exactly 1 MiB still passes.
    if (nSize > (1u << 20)) {
        return 0;
    }
    ODContext* pContext = WalkMachine()->GetMainContext();
    // Declared before any object is made, so its destructor releases them on the early returns
    // too.
    ArchiveWalk walk(pContext);
    ODObject* pBuffer =
        walk.Keep(pContext->EvaluateText(u"new SmartBufferFile()", nullptr, nullptr));
    SSystem::SFileInterface* pFile =
        pBuffer != nullptr ? odGetNative<SSystem::SFileInterface>(pBuffer) : nullptr;
    if (pFile == nullptr) {
        return 0;
    }
    if (nSize != 0) {
        pFile->Write(pData, static_cast<uint32_t>(nSize));
    }
    // The write left the position behind the data; without the seek, openArchive would start at
    // the end of the input.
    pFile->Seek(0, SSystem::SFILE_SEEK_BEGIN);
    // ReadAll and Walk pass these three objects as arguments, so they are made once, before the
    // walk begins.
    walk.m_pBytes = walk.Keep(pContext->EvaluateText(u"new byte[4096]", nullptr, nullptr));
    walk.m_pZero = walk.Keep(pContext->NewInteger(0, ODInteger::widthS64));
    walk.m_pTrue = walk.Keep(pContext->NewBoolean(true));
    ODObject* pArchiver =
        walk.Keep(pContext->EvaluateText(u"new PelFileArchiver()", nullptr, nullptr));
    if (pArchiver == nullptr || !walk.CallTrue(pArchiver, u"openArchive", {pBuffer})) {
        return 0;
    }
    walk.Walk(pArchiver, SString(), 0);
    walk.Call(pArchiver, u"close");
    return 0;
}
