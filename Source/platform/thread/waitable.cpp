// All waitable objects share one process-wide lock: a wait for several
// objects tests and acquires them together under it, which keeps "wait for
// all" atomic without lock ordering between objects. Each waiting thread
// registers its waiter with every object it waits for and sleeps on the
// waiter's own futex word, outside the lock. A state change marks the
// registered waiters under the lock and wakes them only after releasing it,
// so a woken thread never runs straight into the lock its waker still holds.
#include "platform/thread/waitable.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "platform/thread/thread.h"
#include "platform/thread/thread_local_slot.h"

// The highest address the loader used on the main thread's stack (the C
// library's, from the process start).
extern "C" void* __libc_stack_end;

namespace Platform {

namespace {

enum class Kind : uint8_t { kEvent, kMutex, kThread };

// One sleeping thread. The word is 0 while it sleeps and 1 once a waker has
// marked it; wakers hold a reference from marking until the futex wake, so
// the waiter outlives a wake that arrives after its wait has ended.
struct Waiter {
    std::atomic<uint32_t> word{0};
    std::atomic<int32_t> nRefs{1};
};

void AddRefWaiter(Waiter* w) {
    w->nRefs.fetch_add(1, std::memory_order_relaxed);
}

void ReleaseWaiter(Waiter* w) {
    if (w->nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete w;
    }
}

// Each thread keeps one waiter for all its waits. A wait made after the
// thread's own waiter is gone (from a later thread-exit destructor) uses
// a waiter of its own.
struct ThreadWaiter {
    Waiter* p = nullptr;
    bool bGone = false;
    ~ThreadWaiter() {
        bGone = true;
        if (p != nullptr) {
            ReleaseWaiter(p);
            p = nullptr;
        }
    }
};
thread_local ThreadWaiter t_waiter;

// The calling thread's waiter with one reference for the caller.
Waiter* AcquireWaiter() {
    if (t_waiter.bGone) {
        return new Waiter;
    }
    if (t_waiter.p == nullptr) {
        t_waiter.p = new Waiter;
    }
    AddRefWaiter(t_waiter.p);
    return t_waiter.p;
}

std::mutex& Lock() {
    static std::mutex* const s_pLock = new std::mutex;
    return *s_pLock;
}

// Sleeps on w's word with Lock() released, until a waker marks it or the
// absolute CLOCK_MONOTONIC deadline (null: none) passes; returns with
// Lock() held again, false when the deadline passed unmarked.
bool SleepUnlocked(Waiter* w, std::unique_lock<std::mutex>& lock, const timespec* pDeadline) {
    w->word.store(0, std::memory_order_relaxed);
    lock.unlock();
    bool bMarked = true;
    while (w->word.load(std::memory_order_acquire) == 0) {
        long nResult =
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w->word), FUTEX_WAIT_BITSET_PRIVATE, 0u,
                    pDeadline, nullptr, FUTEX_BITSET_MATCH_ANY);
        if (nResult != 0 && errno == ETIMEDOUT) {
            bMarked = w->word.load(std::memory_order_acquire) != 0;
            break;
        }
    }
    lock.lock();
    return bMarked;
}

// Waiters marked under Lock(), woken after it is released.
class WakeList {
public:
    WakeList() = default;
    WakeList(const WakeList&) = delete;
    WakeList& operator=(const WakeList&) = delete;
    ~WakeList() { WakeAll(); }

    // Marks every waiter not yet marked. Lock() is held.
    void Mark(const std::vector<Waiter*>& waiters) {
        for (Waiter* w : waiters) {
            if (w->word.load(std::memory_order_relaxed) != 0) {
                continue;  // already marked; it tests every object again anyway
            }
            w->word.store(1, std::memory_order_release);
            AddRefWaiter(w);
            if (m_nInline < kInline) {
                m_inline[m_nInline++] = w;
            } else {
                m_more.push_back(w);
            }
        }
    }

    // Lock() is released.
    void WakeAll() {
        for (size_t i = 0; i < m_nInline; ++i) {
            Wake(m_inline[i]);
        }
        m_nInline = 0;
        for (Waiter* w : m_more) {
            Wake(w);
        }
        m_more.clear();
    }

private:
    static void Wake(Waiter* w) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w->word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                nullptr, 0);
        ReleaseWaiter(w);
    }
    static constexpr size_t kInline = 8;
    Waiter* m_inline[kInline];
    size_t m_nInline = 0;
    std::vector<Waiter*> m_more;
};

thread_local uint32_t t_nLastError = kErrorSuccess;

uint32_t Fail(uint32_t nError) {
    t_nLastError = nError;
    return kWaitFailed;
}

}  // namespace

struct KernelObject {
    explicit KernelObject(Kind k) : kind(k) {}
    const Kind kind;
    std::atomic<int32_t> nRefs{1};
    // Everything below is guarded by Lock().
    bool bSignalled = false;  // event state; thread ended
    bool bManualReset = true;
    uint32_t nOwner = 0;  // mutex owner thread id
    uint32_t nRecursion = 0;
    bool bAbandoned = false;
    uint32_t nExitCode = kStillActive;
    uint32_t nThreadId = 0;
    std::vector<Waiter*> waiters;
};

namespace {

void AddRef(KernelObject* p) {
    p->nRefs.fetch_add(1, std::memory_order_relaxed);
}

void Release(KernelObject* p) {
    if (p->nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete p;
    }
}

// Marks every thread waiting on p for waking. Lock() is held.
void WakeWaiters(KernelObject* p, WakeList& wake) {
    wake.Mark(p->waiters);
}

// The mutexes a thread owns, so that they can be abandoned when it ends.
struct OwnedMutexes {
    std::vector<KernelObject*> list;
    ~OwnedMutexes();
};
thread_local OwnedMutexes t_owned;

void AbandonOwnedMutexes() {
    std::vector<KernelObject*> owned;
    {
        WakeList wake;
        std::lock_guard<std::mutex> lock(Lock());
        owned.swap(t_owned.list);
        for (KernelObject* p : owned) {
            p->nOwner = 0;
            p->nRecursion = 0;
            p->bAbandoned = true;
            WakeWaiters(p, wake);
        }
    }
    for (KernelObject* p : owned) {
        Release(p);
    }
}

OwnedMutexes::~OwnedMutexes() {
    if (!list.empty()) {
        AbandonOwnedMutexes();
    }
}

bool IsSatisfied(const KernelObject* p, uint32_t nThread) {
    switch (p->kind) {
        case Kind::kEvent:
        case Kind::kThread:
            return p->bSignalled;
        case Kind::kMutex:
            return p->nOwner == 0 || p->nOwner == nThread;
    }
    return false;
}

// Takes a satisfied object; true when it was an abandoned mutex. Lock() is held.
bool Acquire(KernelObject* p, uint32_t nThread) {
    switch (p->kind) {
        case Kind::kEvent:
            if (!p->bManualReset) {
                p->bSignalled = false;
            }
            return false;
        case Kind::kThread:
            return false;
        case Kind::kMutex: {
            if (p->nOwner == 0) {
                p->nOwner = nThread;
                p->nRecursion = 1;
                AddRef(p);
                t_owned.list.push_back(p);
            } else {
                ++p->nRecursion;
            }
            bool bAbandoned = p->bAbandoned;
            p->bAbandoned = false;
            return bAbandoned;
        }
    }
    return false;
}

// Tests the objects and acquires what the wait asks for; returns the wait
// result, or kWaitTimeout when the wait is not satisfied yet.
uint32_t TryAcquire(uint32_t nCount, KernelObject* const* pObjects, bool bWaitAll,
                    uint32_t nThread) {
    if (bWaitAll) {
        for (uint32_t i = 0; i < nCount; ++i) {
            if (!IsSatisfied(pObjects[i], nThread)) {
                return kWaitTimeout;
            }
        }
        uint32_t nAbandoned = kWaitTimeout;
        for (uint32_t i = 0; i < nCount; ++i) {
            if (Acquire(pObjects[i], nThread) && nAbandoned == kWaitTimeout) {
                nAbandoned = kWaitAbandoned0 + i;
            }
        }
        return nAbandoned != kWaitTimeout ? nAbandoned : kWaitObject0;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        if (IsSatisfied(pObjects[i], nThread)) {
            return Acquire(pObjects[i], nThread) ? kWaitAbandoned0 + i : kWaitObject0 + i;
        }
    }
    return kWaitTimeout;
}

uint32_t WaitImpl(uint32_t nCount, KernelObject* const* pObjects, bool bWaitAll,
                  uint32_t nMilliseconds) {
    if (nCount == 0 || nCount > kMaximumWaitObjects || pObjects == nullptr) {
        return Fail(kErrorInvalidParameter);
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        if (pObjects[i] == nullptr) {
            return Fail(kErrorInvalidHandle);
        }
        if (bWaitAll) {
            for (uint32_t j = 0; j < i; ++j) {
                if (pObjects[j] == pObjects[i]) {
                    return Fail(kErrorInvalidParameter);
                }
            }
        }
    }
    const uint32_t nThread = GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(Lock());
    uint32_t nResult = TryAcquire(nCount, pObjects, bWaitAll, nThread);
    if (nResult != kWaitTimeout || nMilliseconds == 0) {
        return nResult;
    }
    // The clock is read only for a wait that sleeps (most waits find their
    // object free at once).
    timespec deadline{};
    if (nMilliseconds != kInfinite) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += nMilliseconds / 1000;
        deadline.tv_nsec += static_cast<long>(nMilliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_nsec -= 1000000000L;
            ++deadline.tv_sec;
        }
    }
    // Keep the objects alive while this thread sleeps on them.
    Waiter* pWaiter = AcquireWaiter();
    for (uint32_t i = 0; i < nCount; ++i) {
        AddRef(pObjects[i]);
        pObjects[i]->waiters.push_back(pWaiter);
    }
    for (;;) {
        const bool bMarked =
            SleepUnlocked(pWaiter, lock, nMilliseconds == kInfinite ? nullptr : &deadline);
        nResult = TryAcquire(nCount, pObjects, bWaitAll, nThread);
        if (nResult != kWaitTimeout || !bMarked) {
            break;
        }
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        auto& w = pObjects[i]->waiters;
        w.erase(std::find(w.begin(), w.end(), pWaiter));
    }
    lock.unlock();
    ReleaseWaiter(pWaiter);
    for (uint32_t i = 0; i < nCount; ++i) {
        Release(pObjects[i]);
    }
    return nResult;
}

KernelObject* NewObject(Kind kind) {
    auto* p = new (std::nothrow) KernelObject(kind);
    if (p == nullptr) {
        t_nLastError = kErrorNotEnoughMemory;
    }
    return p;
}

}  // namespace

// ------------------------------------------------------------------ events

Handle CreateEvent(bool bManualReset, bool bInitialState) {
    KernelObject* p = NewObject(Kind::kEvent);
    if (p != nullptr) {
        p->bManualReset = bManualReset;
        p->bSignalled = bInitialState;
    }
    return p;
}

bool SetEvent(Handle h) {
    if (h == nullptr || h->kind != Kind::kEvent) {
        t_nLastError = kErrorInvalidHandle;
        return false;
    }
    WakeList wake;
    std::lock_guard<std::mutex> lock(Lock());
    h->bSignalled = true;
    WakeWaiters(h, wake);
    return true;
}

bool ResetEvent(Handle h) {
    if (h == nullptr || h->kind != Kind::kEvent) {
        t_nLastError = kErrorInvalidHandle;
        return false;
    }
    std::lock_guard<std::mutex> lock(Lock());
    h->bSignalled = false;
    return true;
}

// ----------------------------------------------------------------- mutexes

Handle CreateMutex(bool bInitialOwner) {
    KernelObject* p = NewObject(Kind::kMutex);
    if (p != nullptr && bInitialOwner) {
        std::lock_guard<std::mutex> lock(Lock());
        Acquire(p, GetCurrentThreadId());
    }
    return p;
}

bool ReleaseMutex(Handle h) {
    if (h == nullptr || h->kind != Kind::kMutex) {
        t_nLastError = kErrorInvalidHandle;
        return false;
    }
    bool bFreed = false;
    {
        WakeList wake;
        std::lock_guard<std::mutex> lock(Lock());
        if (h->nOwner != GetCurrentThreadId() || h->nRecursion == 0) {
            t_nLastError = kErrorNotOwner;
            return false;
        }
        if (--h->nRecursion == 0) {
            h->nOwner = 0;
            auto& owned = t_owned.list;
            owned.erase(std::find(owned.begin(), owned.end(), h));
            bFreed = true;
            WakeWaiters(h, wake);
        }
    }
    if (bFreed) {
        Release(h);  // the owned list's reference
    }
    return true;
}

uint32_t GetMutexOwner(Handle h) {
    if (h == nullptr || h->kind != Kind::kMutex) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(Lock());
    return h->nOwner;
}

// ------------------------------------------------------------------- waits

uint32_t WaitForSingleObject(Handle h, uint32_t nMilliseconds) {
    return WaitImpl(1, &h, false, nMilliseconds);
}

uint32_t WaitForMultipleObjects(uint32_t nCount, const Handle* pHandles, bool bWaitAll,
                                uint32_t nMilliseconds) {
    return WaitImpl(nCount, pHandles, bWaitAll, nMilliseconds);
}

Handle DuplicateHandle(Handle h) {
    if (h == nullptr) {
        t_nLastError = kErrorInvalidHandle;
        return nullptr;
    }
    AddRef(h);
    return h;
}

bool CloseHandle(Handle h) {
    if (h == nullptr) {
        t_nLastError = kErrorInvalidHandle;
        return false;
    }
    Release(h);
    return true;
}

uint32_t GetLastWaitError() {
    return t_nLastError;
}

// ----------------------------------------------------------------- threads

namespace {

struct ThreadStart {
    ThreadProc proc;
    void* pArgument;
    KernelObject* pObject;
};

void* ThreadMain(void* pStartArg) {
    ThreadStart start = *static_cast<ThreadStart*>(pStartArg);
    delete static_cast<ThreadStart*>(pStartArg);
    KernelObject* p = start.pObject;
    {
        WakeList wake;
        std::lock_guard<std::mutex> lock(Lock());
        p->nThreadId = GetCurrentThreadId();
        WakeWaiters(p, wake);  // the creator waits for the id
    }
    uint32_t nExitCode = start.proc(start.pArgument);
    // Ending: mutexes still owned are abandoned before the end is signalled.
    AbandonOwnedMutexes();
    {
        WakeList wake;
        std::lock_guard<std::mutex> lock(Lock());
        p->nExitCode = nExitCode;
        p->bSignalled = true;
        WakeWaiters(p, wake);
    }
    Release(p);  // the running thread's reference
    return nullptr;
}

}  // namespace

size_t DefaultThreadStackSize() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return 0;
    }
    size_t nSize = 0;
    pthread_attr_getstacksize(&attr, &nSize);
    pthread_attr_destroy(&attr);
    return nSize;
}

size_t CurrentThreadStackSize() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return 0;
    }
    size_t nSize = 0;
    pthread_attr_getstacksize(&attr, &nSize);
    pthread_attr_destroy(&attr);
    return nSize;
}

namespace {

// Lowest address of the calling thread's stack (0: not read yet, 1:
// unknown).
thread_local uintptr_t t_nStackLow = 0;

// The lowest address of the calling thread's stack from the thread's
// attributes, less the guard area (1: unknown).
uintptr_t ReadStackLowFromAttributes() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return 1;
    }
    void* pAddress = nullptr;
    size_t nSize = 0;
    int nResult = pthread_attr_getstack(&attr, &pAddress, &nSize);
    size_t nGuard = 0;
    pthread_attr_getguardsize(&attr, &nGuard);
    pthread_attr_destroy(&attr);
    if (nResult != 0 || pAddress == nullptr) {
        return 1;
    }
    // The guard area below the stack is not usable.
    return reinterpret_cast<uintptr_t>(pAddress) + nGuard;
}

// The kernel's answer about one mapping of the process (the query of
// /proc/PID/maps that names the mapping holding an address, or the next one
// above it), declared here as the kernel defines it: older system headers
// lack it.
struct WaitableMapQuery {
    uint64_t nSize;
    uint64_t nFlags;
    uint64_t nAddress;
    uint64_t nStart;
    uint64_t nEnd;
    uint64_t nVmaFlags;
    uint64_t nPageSize;
    uint64_t nOffset;
    uint64_t nInode;
    uint32_t nDevMajor;
    uint32_t nDevMinor;
    uint32_t nNameSize;
    uint32_t nBuildIdSize;
    uint64_t nNameAddress;
    uint64_t nBuildIdAddress;
};
constexpr uint64_t kWaitableQueryCoveringOrNext = 0x10;
constexpr unsigned long kWaitableMapQueryRequest =
    (3ul << 30) | (sizeof(WaitableMapQuery) << 16) | ('f' << 8) | 17;

// The main thread's stack as the thread attributes give it, without the
// listing of every mapping of the process that they read for the main
// thread (a few hundred microseconds of kernel and parsing): the top is the
// page above the stack end the loader recorded, the size the stack limit
// less what the stack's mapping holds above that top, cut to whole pages
// and to the gap down to the mapping below. The mapping holding the stack
// and the one below are asked of the kernel one by one; where it cannot
// answer (an older kernel) or the limit does not decide the size, 0 and
// the caller reads the attributes.
uintptr_t ReadMainStackLowFromKernel() {
    const auto nEnd = reinterpret_cast<uintptr_t>(__libc_stack_end);
    const auto nPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    struct rlimit limit;
    if (nEnd == 0 || nPage == 0 || getrlimit(RLIMIT_STACK, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (uintptr_t(1) << 40)) {
        return 0;
    }
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    auto query = [fd](uintptr_t nAddress, WaitableMapQuery& answer) {
        answer = WaitableMapQuery{};
        answer.nSize = sizeof answer;
        answer.nFlags = kWaitableQueryCoveringOrNext;
        answer.nAddress = nAddress;
        return ioctl(fd, kWaitableMapQueryRequest, &answer) == 0;
    };
    uintptr_t nLow = 0;
    WaitableMapQuery stack;
    if (query(nEnd, stack) && stack.nStart <= nEnd && nEnd < stack.nEnd) {
        const uintptr_t nTop = (nEnd & ~(nPage - 1)) + nPage;
        const uintptr_t nAbove = stack.nEnd - nTop;
        if (nAbove < limit.rlim_cur) {
            const uintptr_t nSize = (limit.rlim_cur - nAbove) & ~(nPage - 1);
            // Nothing mapped between the low end and the stack's mapping:
            // the gap down to the mapping below is at least the size.
            WaitableMapQuery below;
            if (nSize != 0 && nSize <= nTop && query(nTop - nSize, below) &&
                below.nStart == stack.nStart && below.nEnd == stack.nEnd) {
                nLow = nTop - nSize;
            }
        }
    }
    close(fd);
    return nLow;
}

uintptr_t ReadStackLow() {
    if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) {
        if (const uintptr_t nLow = ReadMainStackLowFromKernel()) {
            // The attributes give the main thread no guard area.
            return nLow;
        }
    }
    return ReadStackLowFromAttributes();
}

}  // namespace

uintptr_t CurrentThreadStackLow() {
    return ReadStackLow();
}

uintptr_t CurrentThreadStackLowFromAttributes() {
    return ReadStackLowFromAttributes();
}

size_t CurrentThreadStackLeft() {
    uintptr_t nLow = t_nStackLow;
    if (nLow == 0) {
        nLow = ReadStackLow();
        t_nStackLow = nLow;
    }
    if (nLow == 1) {
        return SIZE_MAX;
    }
    auto nHere = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return nHere > nLow ? static_cast<size_t>(nHere - nLow) : 0;
}

Handle CreateThread(ThreadProc proc, void* pArgument, uint32_t* pThreadId, size_t nStackSize) {
    if (proc == nullptr) {
        t_nLastError = kErrorInvalidParameter;
        return nullptr;
    }
    KernelObject* p = NewObject(Kind::kThread);
    if (p == nullptr) {
        return nullptr;
    }
    p->nRefs.store(2);  // the handle and the running thread
    auto* pStart = new (std::nothrow) ThreadStart{proc, pArgument, p};
    if (pStart == nullptr) {
        delete p;
        t_nLastError = kErrorNotEnoughMemory;
        return nullptr;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    size_t nDefault = 0;
    pthread_attr_getstacksize(&attr, &nDefault);
    if (nStackSize > nDefault) {
        const size_t nPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t nRounded = (nStackSize + nPage - 1) / nPage * nPage;
        if (nRounded < nStackSize || pthread_attr_setstacksize(&attr, nRounded) != 0) {
            pthread_attr_destroy(&attr);
            delete pStart;
            delete p;
            t_nLastError = kErrorNotEnoughMemory;
            return nullptr;
        }
    }
    pthread_t thread;
    int nError = pthread_create(&thread, &attr, &ThreadMain, pStart);
    pthread_attr_destroy(&attr);
    if (nError != 0) {
        delete pStart;
        delete p;
        t_nLastError = kErrorNotEnoughMemory;
        return nullptr;
    }
    if (pThreadId != nullptr) {
        // The id is known once the thread runs; wait for it like for a signal.
        std::unique_lock<std::mutex> lock(Lock());
        if (p->nThreadId == 0) {
            Waiter* pWaiter = AcquireWaiter();
            p->waiters.push_back(pWaiter);
            while (p->nThreadId == 0) {
                SleepUnlocked(pWaiter, lock, nullptr);
            }
            p->waiters.erase(std::find(p->waiters.begin(), p->waiters.end(), pWaiter));
            ReleaseWaiter(pWaiter);
        }
        *pThreadId = p->nThreadId;
    }
    return p;
}

bool GetExitCodeThread(Handle h, uint32_t* pExitCode) {
    if (h == nullptr || h->kind != Kind::kThread || pExitCode == nullptr) {
        t_nLastError = kErrorInvalidHandle;
        return false;
    }
    std::lock_guard<std::mutex> lock(Lock());
    *pExitCode = h->nExitCode;
    return true;
}

uint32_t GetThreadIdOf(Handle h) {
    if (h == nullptr || h->kind != Kind::kThread) {
        return 0;
    }
    std::unique_lock<std::mutex> lock(Lock());
    return h->nThreadId;
}

bool SetCurrentThreadLowestPriority() {
    // On Linux the nice value of PRIO_PROCESS with a thread id is that
    // thread's own.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19) == 0;
}

void Sleep(uint32_t nMilliseconds) {
    if (nMilliseconds == 0) {
        sched_yield();
        return;
    }
    timespec ts;
    ts.tv_sec = nMilliseconds / 1000;
    ts.tv_nsec = static_cast<long>(nMilliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace Platform
