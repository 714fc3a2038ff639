#include "common/base/vsl_library.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "common/base/vsl_heap_internal.h"
#include "common/base/vsl_result.h"
#include "common/kernels/vsl_math_routines.h"
#include "common/kernels/vsl_processor.h"
#include "common/kernels/vsl_transform.h"
#include "common/system/s_heap_memory.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_system_info.h"
#include "common/system/s_thread.h"
#include "common/system/s_http_file.h"
#include "platform/core/atomic.h"
#include "platform/core/debug_output.h"
#include "platform/fault/fault_handler.h"
#include "platform/thread/thread_local_slot.h"

namespace {

// The per-thread record, from the global heap.
struct TaskRecord {
    int32_t nTaskCount;
    int32_t nReserved;
};
static_assert(sizeof(TaskRecord) == 8);

constexpr Platform::TlsIndex kUnset = Platform::kTlsOutOfIndexes;

int32_t g_nLibraryCount = 0;
std::atomic<Platform::TlsIndex> g_tlsIndex{kUnset};
std::atomic<HVSLHEAP> g_hImageHeap{nullptr};

// Guards the thread-local index and the image heap while they are made or
// released, so that two threads never make two of either.
std::mutex& SetUpMutex() {
    static std::mutex mutex;
    return mutex;
}

HVSLHEAP CreateImageHeap() {
    return vslHeapCreate(65536, 65536, VSL_HEAP_ZERO_INIT, nullptr);
}

const char kCloseFault[] = "qgxCloseLibrary 内で例外エラーが発生しました。\n";

// The blocks that the global heap and the image heap held when the library
// was set up: what static initialisers made before (the class factory's
// table, registries of codecs) lives as long as the process, is not the
// program's to free and is not reported at close. Kept in the C++ heap, never
// freed, so that they outlive every heap of the library.
std::vector<const void*>& StartUpBlocks(bool bImage) {
    static auto* blocks = new std::vector<const void*>[2];
    return blocks[bImage ? 1 : 0];
}

// The task records of every thread, so that the last close frees those of
// threads other than its own (their thread-local slot goes with it) rather
// than leave them in the heap as if the program had leaked them.
std::mutex& TaskRecordMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<TaskRecord*>& TaskRecords() {
    static auto* records = new std::vector<TaskRecord*>();
    return *records;
}

// Closes one of the two heaps: with nothing left in it, it is destroyed;
// with blocks made before set-up only, it is kept for them, silently; with
// blocks of the program's still in use, they are reported and the heap is
// kept, so that objects destroyed later free their memory instead of
// touching memory given back. Returns the blocks reported; *pbKept tells
// whether the heap is still there.
size_t CloseHeap(HVSLHEAP hHeap, bool bImage, bool* pbKept) {
    *pbKept = !VSLHeapInternal::LiveBlocks(hHeap).empty();
    if (!*pbKept) {
        if (bImage) {
            vslHeapDestroy(hHeap);
        } else {
            vslFreeGlobalHeap();
        }
        return 0;
    }
    return VSLHeapInternal::DumpBlocksExcept(hHeap, StartUpBlocks(bImage), 100);
}

}  // namespace

uint32_t qgxGetLibraryVersion() {
    return VSL_LIBRARY_VERSION;
}

intptr_t qgxInitializeLibrary() {
    {
        std::lock_guard<std::mutex> lock(SetUpMutex());
        if (g_tlsIndex.load() == kUnset) {
            g_tlsIndex.store(Platform::TlsAlloc());
        }
    }
    int32_t count = Platform::InterlockedIncrement(&g_nLibraryCount);
    if (count != 1) {
        return count;
    }
    // The system layer's heap goes into the allocator hooks (once per
    // process; a host program's own hooks are taken when it exports them).
    SSystem::InitializeHeapMemory();
    vslDetectProcessorType(0);
    vslInitializeTaskFPU();
    vslBuildCosineTables();
    vslSelectMathRoutines();
    SSystem::InitializeSystemInformation();
    SSystem::InitializeThreadSlots();
    vslGetGlobalHeap();
    {
        // An image heap that qgxGetImageGlobalHeap made before set-up is kept
        // and used, not left behind.
        std::lock_guard<std::mutex> lock(SetUpMutex());
        if (g_hImageHeap.load() == nullptr) {
            g_hImageHeap.store(CreateImageHeap());
        }
        StartUpBlocks(true) = VSLHeapInternal::LiveBlocks(g_hImageHeap.load());
    }
    StartUpBlocks(false) = VSLHeapInternal::LiveBlocks(nullptr);
    // Files open paths through the environment, else the file system, unless
    // the program installed an opener of its own.
    if (SSystem::GetDefaultFileOpen() == nullptr) {
        SSystem::SetDefaultFileOpen(&SSystem::vslOpenFile);
    }
    // The default internet session that HTTP files use.
    SSystem::SInternetSession::OpenDefaultSession();
    qgxInitializeTask();
    return static_cast<intptr_t>(Platform::BeginTimerPeriod(1));
}

void qgxCloseLibrary() {
    if (Platform::InterlockedDecrement(&g_nLibraryCount) != 0) {
        return;
    }
    qgxCloseTask();
    // Idle stock threads are the library's: they end with it.
    SSystem::SThread::EndIdleStockThreads();
    SSystem::SInternetSession::CloseDefaultSession();
    SSystem::g_defURLOpener->RemoveAllURLOpeners();
    HVSLHEAP hImage;
    {
        std::lock_guard<std::mutex> lock(SetUpMutex());
        Platform::TlsIndex index = g_tlsIndex.exchange(kUnset);
        if (index != kUnset) {
            Platform::TlsFree(index);
        }
        hImage = g_hImageHeap.exchange(nullptr);
    }
    {
        // The slot is gone: no thread reaches its record any more.
        std::lock_guard<std::mutex> lock(TaskRecordMutex());
        for (TaskRecord* record : TaskRecords()) {
            vslHeapFree(nullptr, record, 0);
        }
        TaskRecords().clear();
    }
    // One guard around both heaps: a failure skips what is left of them.
    try {
        size_t nAlive = 0;
        bool bKept = false;
        if (hImage != nullptr) {
            nAlive += CloseHeap(hImage, true, &bKept);
            if (bKept) {
                // Kept: the next set-up (or qgxGetImageGlobalHeap) uses it again.
                std::lock_guard<std::mutex> lock(SetUpMutex());
                if (g_hImageHeap.load() == nullptr) {
                    g_hImageHeap.store(hImage);
                }
            }
        }
        nAlive += CloseHeap(nullptr, false, &bKept);
        if (nAlive != 0) {
            Platform::DebugOutputFormat(
                "qgxCloseLibrary: %zu block(s) listed above still in use: engine objects (windows, "
                "sprites, "
                "images, players) must be destroyed before the library is closed. The heaps "
                "holding them are kept.\n",
                nAlive);
        }
    } catch (...) {
        Platform::DebugOutput(kCloseFault);
    }
}

intptr_t qgxInitializeTask() {
    Platform::TlsIndex index = g_tlsIndex.load();
    if (index == kUnset) {
        return -1;
    }
    auto* record = static_cast<TaskRecord*>(Platform::TlsGetValue(index));
    if (record == nullptr) {
        record = static_cast<TaskRecord*>(vslHeapAllocate(nullptr, sizeof(TaskRecord), 0));
        if (record == nullptr) {
            return -1;
        }
        record->nTaskCount = 0;
        record->nReserved = 0;
        Platform::TlsSetValue(index, record);
        std::lock_guard<std::mutex> lock(TaskRecordMutex());
        TaskRecords().push_back(record);
    }
    int32_t count = Platform::InterlockedIncrement(&record->nTaskCount);
    if (count != 1) {
        return count;
    }
    vslInitializeTaskFPU();
    Platform::UnhandledExceptionFilter previous =
        Platform::SetUnhandledExceptionFilter(&vslReportUnhandledException);
    return reinterpret_cast<intptr_t>(previous);
}

intptr_t qgxCloseTask() {
    Platform::TlsIndex index = g_tlsIndex.load();
    if (index == kUnset) {
        return -1;
    }
    auto* record = static_cast<TaskRecord*>(Platform::TlsGetValue(index));
    if (record == nullptr) {
        return 0;
    }
    int32_t count = Platform::InterlockedDecrement(&record->nTaskCount);
    if (count != 0) {
        return count;
    }
    {
        std::lock_guard<std::mutex> lock(TaskRecordMutex());
        std::vector<TaskRecord*>& records = TaskRecords();
        records.erase(std::remove(records.begin(), records.end(), record), records.end());
    }
    vslHeapFree(nullptr, record, 0);
    return Platform::TlsSetValue(index, nullptr) ? 1 : 0;
}

HVSLHEAP qgxGetImageGlobalHeap() {
    HVSLHEAP heap = g_hImageHeap.load();
    if (heap != nullptr) {
        return heap;
    }
    std::lock_guard<std::mutex> lock(SetUpMutex());
    heap = g_hImageHeap.load();
    if (heap == nullptr) {
        heap = CreateImageHeap();
        g_hImageHeap.store(heap);
    }
    return heap;
}
