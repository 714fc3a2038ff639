#include "common/vm_bindings/system/vcs_file_object.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/environment/s_environment.h"
#include "common/system/s_file.h"
#include "common/system/s_http_file.h"
#include "common/vm/vm_test_support.h"
#include "common/vm_bindings/vm_bindings_test_support.h"
#include "support/http_test_server.h"
#include "support/temp_directory.h"

using namespace VCSMirel2;
using VmBindingsTest::BindingRig;

namespace {

std::u16string FileTestWide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

void FileTestWrite(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string FileTestRead(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An environment whose save folder is a temporary folder, made the VM's and
// the process's default for the test.
class SaveFolderEnvironment {
public:
    SaveFolderEnvironment(VmTest::TestVM& vm, const std::string& folder) : m_vm(vm) {
        std::filesystem::create_directories(folder);
        m_env.SetSaveDirectory(
            m_env.CreateDirectoryOpener(SSystem::SString(FileTestWide(folder).c_str()), false, -1));
        m_vm.m_pEnvironment = &m_env;
        m_pOldDefault = SSystem::SEnvironmentInterface::m_pDefault;
        SSystem::SEnvironmentInterface::m_pDefault = &m_env;
    }
    ~SaveFolderEnvironment() {
        SSystem::SEnvironmentInterface::m_pDefault = m_pOldDefault;
        m_vm.m_pEnvironment = nullptr;
    }
    SSystem::SEnvironment& Env() { return m_env; }

private:
    VmTest::TestVM& m_vm;
    SSystem::SEnvironment m_env;
    SSystem::SEnvironmentInterface* m_pOldDefault;
};

constexpr uint32_t kCreateReadWrite = 0x07;

}  // namespace

// Open, write, seek, read back through the natives; a missing file gives 0
// and no error; counts of 0 are not checked; bad buffers fail.
TEST(VmFileNatives, OpenWriteSeekRead) {
    qgx_test::TempDirectory temp;
    BindingRig<> rig;
    rig.R0() = 5;
    EXPECT_EQ(
        rig.Call(u"SSystem::File::NewOpen", {rig.Text(FileTestWide(temp / "missing.bin")), 0x12}),
        u"<null>");
    EXPECT_EQ(rig.R0(), 0u);

    ASSERT_EQ(rig.Call(u"SSystem::File::NewOpen",
                       {rig.Text(FileTestWide(temp / "data.bin")), kCreateReadWrite}),
              u"<null>");
    const uint64_t nFile = rig.R0();
    ASSERT_NE(nFile, 0u);
    EXPECT_EQ(std::u16string(rig.ObjectOf<FileObject>(nFile)->GetPath().GetText()),
              FileTestWide(temp / "data.bin"));
    // More than the bounce buffer holds, in one call.
    const uint32_t kBytes = 200000;
    const uint64_t nSource = rig.Alloc(kBytes);
    auto* pSource = static_cast<uint8_t*>(rig.Host(nSource, kBytes));
    for (uint32_t i = 0; i < kBytes; ++i) {
        pSource[i] = uint8_t(i * 7 + (i >> 11));
    }
    EXPECT_EQ(rig.Call(u"SSystem::File::Write", {nFile, nSource, kBytes}), u"<null>");
    EXPECT_EQ(rig.R0(), kBytes);
    const struct {
        const char16_t* m_pwszNative;
        std::vector<uint64_t> m_args;
        uint64_t m_nR0;
    } steps[] = {
        {u"SSystem::File::GetLength", {nFile}, kBytes},
        {u"SSystem::File::Seek", {nFile, 1234, 0}, 1234},
        {u"SSystem::File::GetPosition", {nFile}, 1234},
        {u"SSystem::File::Seek", {nFile, uint64_t(-34), 1}, 1200},
        {u"SSystem::File::Seek", {nFile, 0, 0}, 0},
        {u"SSystem::File::Read", {nFile, 0x7700000000000000ull, 0}, 0},
        {u"SSystem::File::Write", {nFile, 0x7700000000000000ull, 0}, 0},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(rig.Call(step.m_pwszNative, step.m_args), u"<null>");
        EXPECT_EQ(rig.R0(), step.m_nR0);
    }
    const uint64_t nTarget = rig.Alloc(kBytes);
    EXPECT_EQ(rig.Call(u"SSystem::File::Read", {nFile, nTarget, kBytes}), u"<null>");
    EXPECT_EQ(rig.R0(), kBytes);
    EXPECT_EQ(std::memcmp(rig.Host(nTarget, kBytes), pSource, kBytes), 0);
    EXPECT_EQ(rig.Call(u"SSystem::File::Read", {nFile, nTarget, 10}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);  // at the end
    rig.R0() = 9;
    EXPECT_EQ(rig.Call(u"SSystem::File::Read", {nFile, nTarget + kBytes - 4, 5}),
              u"invalid buffer pointer at File::Read");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.Call(u"SSystem::File::Write", {nFile, 0x7700000000000000ull, 5}),
              u"invalid buffer pointer at File::Write");

    // A duplicate reads on its own position.
    EXPECT_EQ(rig.Call(u"SSystem::File::Duplicate", {nFile}), u"<null>");
    const uint64_t nCopy = rig.R0();
    ASSERT_NE(nCopy, 0u);
    EXPECT_NE(nCopy, nFile);
    EXPECT_EQ(rig.Call(u"SSystem::File::Duplicate", {0}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.Call(u"SSystem::File::GetLength", {nCopy}), u"<null>");
    EXPECT_EQ(rig.R0(), kBytes);
}

// A memory file of 100 bytes reads at most 100 and cuts writes at 100; it
// maps its block again at every call, so a block that moved is followed and
// one that is gone reads nothing. A file time of such a file gives 1.
TEST(VmFileNatives, MemoryReferenceFile) {
    BindingRig<> rig;
    const uint64_t nBlock = rig.Alloc(2000);  // a block of its own
    auto* pBlock = static_cast<uint8_t*>(rig.Host(nBlock, 2000));
    for (int i = 0; i < 100; ++i) {
        pBlock[i] = uint8_t(i + 1);
    }
    const uint64_t nFile = rig.Add(vcs_new_object_SSystem_MemoryReferenceFile(rig.Ctx(), 0));
    EXPECT_EQ(rig.Call(u"SSystem::MemoryReferenceFile::AttachMemory", {nFile, nBlock, 100}),
              u"<null>");
    const uint64_t nTarget = rig.Alloc(256);
    EXPECT_EQ(rig.Call(u"SSystem::File::Read", {nFile, nTarget, 150}), u"<null>");
    EXPECT_EQ(rig.R0(), 100u);
    EXPECT_EQ(std::memcmp(rig.Host(nTarget, 100), pBlock, 100), 0);
    EXPECT_EQ(rig.Call(u"SSystem::File::Read", {nFile, nTarget, 10}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    rig.Call(u"SSystem::File::Seek", {nFile, 60, 0});
    std::memset(rig.Host(nTarget, 256), 0xEE, 256);
    EXPECT_EQ(rig.Call(u"SSystem::File::Write", {nFile, nTarget, 80}), u"<null>");
    EXPECT_EQ(rig.R0(), 40u);
    EXPECT_EQ(pBlock[99], 0xEE);
    EXPECT_EQ(pBlock[100], 0);
    EXPECT_EQ(rig.Call(u"SSystem::File::GetLength", {nFile}), u"<null>");
    EXPECT_EQ(rig.R0(), 100u);
    EXPECT_EQ(rig.Call(u"SSystem::File::GetFileTime", {nFile, rig.Alloc(16)}), u"<null>");
    EXPECT_EQ(rig.R0(), 1u);

    // The block grows (its host memory moves); the file follows it.
    ASSERT_EQ(rig.Vm().ReallocateMemory(nBlock, 100000), nBlock);
    rig.Call(u"SSystem::File::Seek", {nFile, 0, 0});
    EXPECT_EQ(rig.Call(u"SSystem::File::Read", {nFile, nTarget, 100}), u"<null>");
    EXPECT_EQ(rig.R0(), 100u);
    EXPECT_EQ(static_cast<uint8_t*>(rig.Host(nTarget, 100))[0], 1);
    // The block is gone: nothing is read.
    rig.Vm().FreeMemory(nBlock, nullptr);
    rig.Call(u"SSystem::File::Seek", {nFile, 0, 0});
    EXPECT_EQ(rig.Call(u"SSystem::File::Read", {nFile, nTarget, 100}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.Call(u"SSystem::MemoryReferenceFile::AttachMemory", {nTarget, nBlock, 100}),
              u"invalid this pointer at MemoryReferenceFile::AttachMemory");
}

// Listing into a record that holds a block reuses or moves it; an empty
// folder gives length 0. The default folder comes back with its NUL; a
// rename no opener holds gives 1.
TEST(VmFileNatives, ListingsAndDefaultDirectory) {
    qgx_test::TempDirectory temp;
    FileTestWrite(temp / "a.txt", "a");
    FileTestWrite(temp / "b.txt", "b");
    std::filesystem::create_directory(temp / "sub");
    std::filesystem::create_directory(temp / "empty");
    BindingRig<> rig;
    const uint64_t nRecord = rig.Alloc(16);
    const struct {
        const char16_t* m_pwszNative;
        std::string m_folder;
        std::set<std::u16string> m_names;
    } cases[] = {
        {u"SSystem::File::ListFiles", temp / "", {u"a.txt", u"b.txt"}},
        // The plain listing of folders names "." and ".." too.
        {u"SSystem::File::ListDirectories", temp / "", {u".", u"..", u"empty", u"sub"}},
        {u"SSystem::File::ListFiles", temp / "empty", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rig.Call(c.m_pwszNative, {nRecord, rig.Text(FileTestWide(c.m_folder))}),
                  u"<null>");
        VMArrayRecord r = rig.Record(nRecord);
        EXPECT_EQ(r.m_nLength, c.m_names.size());
        EXPECT_EQ(r.m_nCapacity, c.m_names.size());
        std::set<std::u16string> names;
        for (uint32_t i = 0; i < r.m_nLength; ++i) {
            uint64_t nEntry;
            std::memcpy(&nEntry,
                        static_cast<uint8_t*>(rig.Host(r.m_pElements, 8 * r.m_nLength)) + 8 * i, 8);
            VMArrayRecord e = rig.Record(nEntry);
            EXPECT_EQ(e.m_nCapacity, e.m_nLength + 1);
            names.insert(rig.RecordText(nEntry));
        }
        EXPECT_EQ(names, c.m_names);
    }
    EXPECT_EQ(rig.Call(u"SSystem::File::ListFiles", {0x7700000000000000ull, rig.Text(u"x")}),
              u"invalid pointer for listFiles at File::ListFiles");

    const uint64_t nFolder = rig.Alloc(16);
    EXPECT_EQ(rig.Call(u"SSystem::File::GetDefaultDirectory",
                       {nFolder, rig.Text(u"Current"), 0x7700000000000000ull}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    VMArrayRecord r = rig.Record(nFolder);
    const std::string current = std::filesystem::current_path().string();
    EXPECT_GE(r.m_nLength, 1u);
    EXPECT_EQ(r.m_nCapacity, r.m_nLength + 1);
    EXPECT_EQ(static_cast<const char16_t*>(rig.Host(r.m_pElements, r.m_nCapacity * 2))[r.m_nLength],
              0);
    EXPECT_EQ(
        rig.Call(u"SSystem::File::GetDefaultDirectory", {nFolder, rig.Text(u"NoSuchPlace"), 0}),
        u"<null>");
    EXPECT_EQ(rig.R0(), 1u);

    EXPECT_EQ(rig.Call(u"SSystem::File::RenameFile",
                       {rig.Text(FileTestWide(temp / "a.txt")), rig.Text(u"c.txt")}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
    EXPECT_TRUE(std::filesystem::exists(temp / "a.txt"));
}

// A file saved at 1234 is reopened at 1234 after a load, with its contents:
// a file opened with the create bit is not replaced by the reopening. A
// saved path longer than the state is refused before anything is made.
TEST(VmFileNatives, SavedFileIsReopenedAtItsPosition) {
    qgx_test::TempDirectory temp;
    BindingRig<> rig;
    SaveFolderEnvironment env(rig.Vm(), temp / "save");
    env.Env().AcceptAllFileForWriting(true);
    const std::u16string path = FileTestWide(temp / "state.bin");
    ASSERT_EQ(rig.Call(u"SSystem::File::NewOpen", {rig.Text(path), kCreateReadWrite}), u"<null>");
    const uint64_t nFile = rig.R0();
    ASSERT_NE(nFile, 0u);
    const uint64_t nBytes = rig.Alloc(2000);
    rig.Call(u"SSystem::File::Write", {nFile, nBytes, 2000});
    rig.Call(u"SSystem::File::Seek", {nFile, 1234, 0});
    auto* pSaved = rig.ObjectOf<FileObject>(nFile);
    VmTest::MemoryFile state;
    ASSERT_EQ(pSaved->SaveState(state.Get(), &rig.Vm(), nullptr), 0);
    EXPECT_EQ(state.Bytes().size(), 4 + path.size() * 2 + 4 + 8);
    state.Rewind();
    // GetFileTime works on the plain file.
    EXPECT_EQ(rig.Call(u"SSystem::File::GetFileTime", {nFile, rig.Alloc(16)}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    // A load follows the clearing of the heaps: the old file is closed.
    rig.Vm().ReleaseObject(nFile, nullptr);
    FileObject loaded;
    ASSERT_EQ(loaded.LoadState(state.Get(), &rig.Vm(), nullptr), 0);
    ASSERT_NE(loaded.GetFile(), nullptr);
    EXPECT_EQ(loaded.GetFile()->GetPosition(), 1234u);
    EXPECT_EQ(loaded.GetFile()->GetLength(), 2000u);
    EXPECT_EQ(loaded.GetMode(), kCreateReadWrite);

    // Malformed states: a path longer than the bytes left, a short record.
    std::vector<uint8_t> huge;
    VmTest::PutU32(huge, 0x7FFFFFFF);
    huge.resize(huge.size() + 8, 'x');
    const std::vector<uint8_t> bad[] = {huge, {4, 0, 0, 0, 'a', 0}, {1, 0}};
    for (const auto& bytes : bad) {
        VmTest::MemoryFile file(bytes);
        FileObject target;
        EXPECT_EQ(target.LoadState(file.Get(), &rig.Vm(), nullptr), 1);
    }
    // A null path (all ones) and an empty one load as no file.
    for (uint32_t nLength : {0xFFFFFFFFu, 0u}) {
        std::vector<uint8_t> bytes;
        VmTest::PutU32(bytes, nLength);
        VmTest::MemoryFile file(bytes);
        FileObject target;
        EXPECT_EQ(target.LoadState(file.Get(), &rig.Vm(), nullptr), 0);
        EXPECT_EQ(target.GetFile(), nullptr);
    }

    // The memory file keeps its block across a save; the HTTP file holds no
    // request after a load.
    MemoryReferenceFileObject memory(&rig.Vm());
    memory.GetTrap()->AttachVMMemory(0x0700000500000010ull, 100);
    VmTest::MemoryFile memoryState;
    ASSERT_EQ(memory.SaveState(memoryState.Get(), &rig.Vm(), nullptr), 0);
    memoryState.Rewind();
    MemoryReferenceFileObject memoryLoaded(&rig.Vm());
    ASSERT_EQ(memoryLoaded.LoadState(memoryState.Get(), &rig.Vm(), nullptr), 0);
    EXPECT_EQ(memoryLoaded.GetTrap()->GetVMPointer(), 0x0700000500000010ull);
    EXPECT_EQ(memoryLoaded.GetTrap()->GetVMLength(), 100u);
    auto* pHttp = new HttpFileObject();
    VmTest::MemoryFile httpState;
    ASSERT_EQ(pHttp->SaveState(httpState.Get(), &rig.Vm(), nullptr), 0);
    httpState.Rewind();
    ASSERT_EQ(pHttp->LoadState(httpState.Get(), &rig.Vm(), nullptr), 0);
    const uint64_t nHttp = rig.Add(pHttp);
    EXPECT_EQ(rig.Call(u"SSystem::HttpFile::SendRequest", {nHttp}),
              u"invalid this pointer at HttpFile::SendRequest");
}

// With the write switch off, an absolute path opened for writing lands in
// the save folder; with it on, at the path itself.
TEST(VmFileNatives, WriteSwitchDecidesWhereAbsoluteWritesGo) {
    qgx_test::TempDirectory temp;
    BindingRig<> rig;
    SaveFolderEnvironment env(rig.Vm(), temp / "save");
    const std::string outside = temp / "outside.txt";
    for (bool bSwitch : {false, true}) {
        env.Env().AcceptAllFileForWriting(bSwitch);
        // Create with its folders: inside the save folder the path's folders
        // are made as well.
        ASSERT_EQ(rig.Call(u"SSystem::File::NewOpen", {rig.Text(FileTestWide(outside)), 0x87}),
                  u"<null>");
        EXPECT_NE(rig.R0(), 0u);
        EXPECT_EQ(std::filesystem::exists(outside), bSwitch);
        rig.Vm().ReleaseObject(rig.R0(), nullptr);
    }
    bool bInside = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp / "save")) {
        bInside = bInside || entry.path().filename() == "outside.txt";
    }
    EXPECT_TRUE(bInside);
}

// With the write switch off the folder natives keep their paths inside the
// save folder: a ".." component gives 1 and touches nothing outside.
TEST(VmFileNatives, FolderNativesStayInsideTheSaveFolder) {
    qgx_test::TempDirectory temp;
    BindingRig<> rig;
    SaveFolderEnvironment env(rig.Vm(), temp / "save");
    env.Env().AcceptAllFileForWriting(false);
    FileTestWrite(temp / "victim.txt", "keep");
    std::filesystem::create_directory(temp / "victimdir");
    FileTestWrite(temp / "save/inside.txt", "in");
    const struct {
        const char16_t* m_pwszNative;
        std::u16string m_first;
        std::u16string m_second;
    } refused[] = {
        {u"SSystem::File::RemoveFile", u"..\\victim.txt", u""},
        {u"SSystem::File::RemoveFile", u"sub/../../victim.txt", u""},
        {u"SSystem::File::CreateDirectory", u"..\\made", u""},
        {u"SSystem::File::RemoveDirectory", u"..\\victimdir", u""},
        {u"SSystem::File::RenameFile", u"..\\victim.txt", u"taken.txt"},
        {u"SSystem::File::RenameFile", u"inside.txt", u"..\\escaped.txt"},
    };
    for (const auto& c : refused) {
        rig.R0() = 77;
        EXPECT_EQ(rig.Call(c.m_pwszNative, {rig.Text(c.m_first), rig.Text(c.m_second)}), u"<null>");
        EXPECT_EQ(rig.R0(), 1u) << std::string(c.m_first.begin(), c.m_first.end());
    }
    EXPECT_EQ(FileTestRead(temp / "victim.txt"), "keep");
    EXPECT_TRUE(std::filesystem::exists(temp / "victimdir"));
    EXPECT_FALSE(std::filesystem::exists(temp / "made"));
    EXPECT_FALSE(std::filesystem::exists(temp / "escaped.txt"));
    EXPECT_TRUE(std::filesystem::exists(temp / "save/inside.txt"));

    // Inside the save folder they work.
    const struct {
        const char16_t* m_pwszNative;
        std::u16string m_first;
        std::u16string m_second;
    } allowed[] = {
        {u"SSystem::File::RenameFile", u"inside.txt", u"renamed.txt"},
        {u"SSystem::File::CreateDirectory", u"made", u""},
        {u"SSystem::File::RemoveDirectory", u"made", u""},
        {u"SSystem::File::RemoveFile", u"\\renamed.txt", u""},
    };
    for (const auto& c : allowed) {
        rig.R0() = 77;
        EXPECT_EQ(rig.Call(c.m_pwszNative, {rig.Text(c.m_first), rig.Text(c.m_second)}), u"<null>");
        EXPECT_EQ(rig.R0(), 0u) << std::string(c.m_first.begin(), c.m_first.end());
    }
    EXPECT_FALSE(std::filesystem::exists(temp / "save/inside.txt"));
    EXPECT_FALSE(std::filesystem::exists(temp / "save/renamed.txt"));
    EXPECT_EQ(rig.Call(u"SSystem::File::CreateDirectory", {0x7700000000000000ull, 0}),
              u"invalid pointer for pszPath at File::CreateDirectoryA");
    EXPECT_EQ(rig.Call(u"SSystem::File::RemoveDirectory", {0x7700000000000000ull}),
              u"invalid pointer for pszPath at File::RemoveDirectoryA");
}

// ---------------------------------------------------------------------------
// Concurrency: VM memory freed while a native waits on a stream

namespace {

// A stream that blocks its reader until it is let go, like a pipe with no
// writer yet.
class BlockingStream : public SSystem::SMemoryReferenceFile {
public:
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bReading = true;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_bGo; });
        std::memset(pBuffer, 0x5A, nBytes);
        return nBytes;
    }
    void WaitForReader() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_bReading; });
    }
    void Go() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bGo = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bReading = false;
    bool m_bGo = false;
};

}  // namespace

// One VM thread frees the buffer that another thread's File_Read from a
// blocking stream targets: the read delivers nothing and writes no freed
// memory.
TEST(VmFileNatives, BufferFreedWhileAReadBlocks) {
    BindingRig<> rig;
    auto* pStream = new BlockingStream();
    const uint64_t nFile = rig.Add(new FileObject(u"", pStream, 0, true));
    const uint64_t nBuffer = rig.Alloc(100000);
    VCSMirel2::Context reader;
    reader.vm = &rig.Vm();
    std::atomic_ref<uint32_t>(reader.runState).store(VCSMirel2Processor::RUN_RUNNING);
    std::u16string result;
    std::thread t([&] {
        result = rig.CallOn(&reader, u"SSystem::File::Read", {nFile, nBuffer, 100000});
    });
    pStream->WaitForReader();
    rig.Vm().FreeMemory(nBuffer, nullptr);
    pStream->Go();
    t.join();
    EXPECT_EQ(result, u"<null>");
    EXPECT_EQ(reader.regs[0], 0u);
}

namespace {

// Waits up to nSeconds for the flag.
bool FileTestWaitFor(const std::atomic<bool>& bFlag, int nSeconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    while (!bFlag.load()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

// A FIFO that never delivers (the test holds its other end open and sends
// nothing, or takes nothing): a VM thread blocks in File::Read or
// File::Write while another releases the wrapper. The release returns at
// once, the blocked call fails with the this-pointer text, and the file,
// kept by the blocked stream call, is closed only when that call returns.
TEST(VmFileNatives, ReleaseInterruptsAReadOrWriteBlockedOnAPipe) {
    qgx_test::TempDirectory temp;
    BindingRig<> rig;
    const struct {
        const char16_t* m_pwszNative;
        uint64_t m_nMode;
        uint32_t m_nBytes;
        uint64_t m_nR0;  // moved before the stream blocked
        const char16_t* m_pwszError;
    } cases[] = {
        // Nothing arrives.
        {u"SSystem::File::Read", 0x12, 100, 0, u"invalid this pointer at File::Read"},
        // The first piece fills the pipe; the second waits for room.
        {u"SSystem::File::Write", 0x14, 200000, 0x10000, u"invalid this pointer at File::Write"},
    };
    int nCase = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(nCase);
        const std::string fifo = temp / ("pipe" + std::to_string(nCase++));
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const bool bRead = k.m_nMode == 0x12;
        // The other end: a writer that sends nothing, or a reader that takes
        // nothing.
        const int fdOther = open(fifo.c_str(), bRead ? O_RDWR : (O_RDONLY | O_NONBLOCK));
        ASSERT_GE(fdOther, 0);
        ASSERT_EQ(rig.Call(u"SSystem::File::NewOpen", {rig.Text(FileTestWide(fifo)), k.m_nMode}),
                  u"<null>");
        const uint64_t nFile = rig.R0();
        ASSERT_NE(nFile, 0u);
        const uint64_t nBuffer = rig.Alloc(k.m_nBytes);
        VCSMirel2::Context caller;
        caller.vm = &rig.Vm();
        std::atomic_ref<uint32_t>(caller.runState).store(VCSMirel2Processor::RUN_RUNNING);
        std::u16string answer;
        std::atomic<bool> bReturned{false};
        std::thread t([&] {
            answer = rig.CallOn(&caller, k.m_pwszNative, {nFile, nBuffer, k.m_nBytes});
            bReturned = true;
        });
        // The call is waiting on the pipe.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(bReturned.load());
        std::atomic<bool> bReleased{false};
        std::thread releaser([&] {
            rig.Vm().ReleaseObject(nFile, nullptr);
            bReleased = true;
        });
        EXPECT_TRUE(FileTestWaitFor(bReleased, 5));
        EXPECT_TRUE(FileTestWaitFor(bReturned, 5));
        // Whatever happened, the stream gets what it waits for so that the
        // threads end.
        std::vector<char> bytes(k.m_nBytes);
        bool bWrote = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((!bReturned.load() || !bReleased.load()) && std::chrono::steady_clock::now() < end) {
            if (bRead && !bWrote) {
                bWrote = write(fdOther, bytes.data(), bytes.size()) == ssize_t(bytes.size());
            } else if (!bRead) {
                EXPECT_NE(read(fdOther, bytes.data(), bytes.size()), 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        releaser.join();
        t.join();
        EXPECT_EQ(answer, k.m_pwszError);
        EXPECT_EQ(caller.regs[VCSMirel2Processor::REG_ACC], k.m_nR0);
        // The stream call still holds the file: its end of the pipe is open
        // until the other end lets it return.
        if (bRead) {
            const int fdProbe = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            EXPECT_GE(fdProbe, 0);
            if (fdProbe >= 0) {
                close(fdProbe);
            }
            close(fdOther);  // the read sees the end of the stream
            // Then the file is closed: no reader is left on the FIFO.
            bool bClosed = false;
            for (int i = 0; i < 5000 && !bClosed; ++i) {
                const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                bClosed = fd < 0 && errno == ENXIO;
                if (fd >= 0) {
                    close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_TRUE(bClosed);
        } else {
            // Taking the bytes lets the write return; then the file is
            // closed: the reader sees the end of the stream.
            std::vector<char> bytes(0x10000);
            bool bEnd = false;
            for (int i = 0; i < 5000 && !bEnd; ++i) {
                const ssize_t n = read(fdOther, bytes.data(), bytes.size());
                bEnd = n == 0;
                if (n < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            EXPECT_TRUE(bEnd);
            close(fdOther);
        }
    }
}

// Natives of one file wrapper on one VM thread while another releases it:
// each call either works on the file or fails with its this-pointer text,
// and none uses the file after it is gone.
TEST(VmFileNatives, ReleasedWhileOtherThreadsCallItsNatives) {
    qgx_test::TempDirectory temp;
    const std::string path = temp / "data.bin";
    FileTestWrite(path, std::string(2 << 20, 'q'));
    BindingRig<> rig;
    const uint64_t nPath = rig.Text(FileTestWide(path));
    // Reads of many pieces, so that a release falls inside one.
    const uint32_t kRead = 1 << 20;
    const uint64_t nBuffer = rig.Alloc(kRead);
    VCSMirel2::Context caller;
    caller.vm = &rig.Vm();
    std::atomic_ref<uint32_t>(caller.runState).store(VCSMirel2Processor::RUN_RUNNING);
    const char16_t* const natives[] = {u"SSystem::File::Read", u"SSystem::File::Seek",
                                       u"SSystem::File::GetLength", u"SSystem::File::GetPosition",
                                       u"SSystem::File::IsSeekable"};
    int nUnexpected = 0;
    for (int round = 0; round < 60; ++round) {
        ASSERT_EQ(rig.Call(u"SSystem::File::NewOpen", {nPath, 0x12}), u"<null>");
        const uint64_t nFile = rig.R0();
        ASSERT_NE(nFile, 0u);
        std::atomic<bool> bStarted{false};
        std::thread t([&] {
            for (int i = 0;; ++i) {
                const char16_t* pwszNative = natives[i % 5];
                // Read the buffer's length; Seek to the start.
                const std::u16string answer =
                    i % 5 == 0 ? rig.CallOn(&caller, pwszNative, {nFile, nBuffer, kRead})
                               : rig.CallOn(&caller, pwszNative, {nFile, 0, 0});
                bStarted = true;
                if (answer == u"<null>") {
                    continue;
                }
                const std::u16string name(pwszNative);
                if (answer !=
                    u"invalid this pointer at File::" + name.substr(name.rfind(u':') + 1)) {
                    ++nUnexpected;
                }
                break;
            }
        });
        while (!bStarted.load()) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
        rig.Vm().ReleaseObject(nFile, nullptr);
        t.join();
    }
    EXPECT_EQ(nUnexpected, 0);
}

// A memory file reads while another thread moves and resizes its block.
TEST(VmFileNatives, MemoryFileFollowsABlockThatMoves) {
    BindingRig<> rig;
    const uint64_t nBlock = rig.Alloc(4096);
    std::memset(rig.Host(nBlock, 4096), 0x33, 4096);
    auto* pMemory = new MemoryReferenceFileObject(&rig.Vm());
    pMemory->GetTrap()->AttachVMMemory(nBlock, 4096);
    rig.Add(pMemory);
    std::atomic<bool> bStop{false};
    std::thread resizer([&] {
        uint32_t nSize = 4096;
        while (!bStop) {
            nSize = nSize == 4096 ? 300000 : 4096;
            rig.Vm().ReallocateMemory(nBlock, nSize);
        }
    });
    std::vector<uint8_t> buffer(4096);
    for (int i = 0; i < 300; ++i) {
        pMemory->GetTrap()->Seek(0, 0);
        EXPECT_EQ(pMemory->GetTrap()->Read(buffer.data(), 4096), 4096u);
        EXPECT_EQ(buffer[4095], 0x33);
    }
    bStop = true;
    resizer.join();
}

// ---------------------------------------------------------------------------
// HTTP against the loopback test server

class VmHttpFileNatives : public qgx_test::HttpTestServerSuite {
protected:
    void SetUp() override {
        ASSERT_NE(s_server->Port("plain"), 0) << "no test server";
        SSystem::SInternetSession::OpenDefaultSession();
    }
    uint64_t Request(BindingRig<>& rig, const std::string& path, const char16_t* pwszCommand) {
        const uint64_t nHttp = rig.Add(vcs_new_object_SSystem_HttpFile(rig.Ctx(), 0));
        EXPECT_EQ(
            rig.Call(u"SSystem::HttpFile::SetRequest",
                     {nHttp, rig.Text(FileTestWide(s_server->Url(path))), rig.Text(pwszCommand)}),
            u"<null>");
        EXPECT_EQ(rig.R0(), 0u);
        return nHttp;
    }
    void Send(BindingRig<>& rig, uint64_t nHttp) {
        EXPECT_EQ(rig.Call(u"SSystem::HttpFile::Connect", {nHttp, 0}), u"<null>");
        EXPECT_EQ(rig.R0(), 0u);
        EXPECT_EQ(rig.Call(u"SSystem::HttpFile::SendRequest", {nHttp}), u"<null>");
        EXPECT_EQ(rig.R0(), 0u);
    }
    std::string Body(BindingRig<>& rig, uint64_t nHttp) {
        const uint64_t nBuffer = rig.Alloc(4096);
        std::string body;
        for (;;) {
            EXPECT_EQ(rig.Call(u"SSystem::File::Read", {nHttp, nBuffer, 4096}), u"<null>");
            if (rig.R0() == 0) {
                return body;
            }
            body.append(static_cast<const char*>(rig.Host(nBuffer, 4096)), size_t(rig.R0()));
        }
    }
};

TEST_F(VmHttpFileNatives, QueriesOfAResponse) {
    BindingRig<> rig;
    const uint64_t nHttp = Request(
        rig,
        "/respond?status=203&body=hello&h=Content-Type:text/plain&h=Content-Transfer-Encoding:"
        "binary&h=Last-Modified:Wed,%2021%20Oct%202015%2007:28:00%20GMT",
        u"GET");
    Send(rig, nHttp);
    const uint64_t nCode = rig.Alloc(8);
    EXPECT_EQ(rig.Call(u"SSystem::HttpFile::QueryStatusCode", {nHttp, nCode}), u"<null>");
    EXPECT_EQ(*static_cast<uint32_t*>(rig.Host(nCode, 4)), 203u);
    const uint64_t nLength = rig.Alloc(8);
    EXPECT_EQ(rig.Call(u"SSystem::HttpFile::QueryContentLength", {nHttp, nLength}), u"<null>");
    EXPECT_EQ(*static_cast<uint64_t*>(rig.Host(nLength, 8)), 5u);
    const uint64_t nType = rig.Alloc(16);
    EXPECT_EQ(rig.Call(u"SSystem::HttpFile::QueryContentType", {nHttp, nType}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.RecordText(nType).substr(0, 10), u"text/plain");
    const uint64_t nDate = rig.Alloc(16);
    EXPECT_EQ(rig.Call(u"SSystem::HttpFile::QueryContentLastModified", {nHttp, nDate}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    const auto* pDate = static_cast<const uint16_t*>(rig.Host(nDate, 16));
    EXPECT_EQ(pDate[0], 2015);
    EXPECT_EQ(pDate[1], 10);
    EXPECT_EQ(pDate[2], 21);
    EXPECT_EQ(pDate[3], 3);  // a Wednesday
    EXPECT_EQ(rig.Call(u"SSystem::HttpFile::QueryContentDate", {nHttp, nDate}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_GE(pDate[0], 2024);
    const uint64_t nEncoding = rig.Alloc(16);
    EXPECT_EQ(rig.Call(u"SSystem::HttpFile::QueryContentTransferEncoding", {nHttp, nEncoding}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.RecordText(nEncoding), u"binary");
    EXPECT_EQ(Body(rig, nHttp), "hello");
    EXPECT_EQ(rig.Call(u"SSystem::HttpFile::QueryStatusCode", {nHttp, 0x7700000000000000ull}),
              u"invalid pointer for codeStatus at HttpFile::QueryStatusCode");
}

TEST_F(VmHttpFileNatives, ChunkedBodyAndPost) {
    BindingRig<> rig;
    const uint64_t nChunked = Request(rig, "/chunked?n=3", u"GET");
    Send(rig, nChunked);
    const uint64_t nEncoding = rig.Alloc(16);
    EXPECT_EQ(rig.Call(u"SSystem::HttpFile::QueryContentTransferEncoding", {nChunked, nEncoding}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 1u);  // no such header: the record is left as it was
    EXPECT_EQ(rig.Record(nEncoding).m_pElements, 0u);
    EXPECT_EQ(Body(rig, nChunked), "chunk-0\nchunk-1\nchunk-2\n");

    const uint64_t nPost = Request(rig, "/echo", u"POST");
    const uint64_t nData = rig.Alloc(16);
    std::memcpy(rig.Host(nData, 16), "name=value", 11);
    EXPECT_EQ(rig.Call(u"SSystem::HttpFile::SetSendData", {nPost, nData, 10}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.Call(u"SSystem::HttpFile::AddHeader", {nPost, rig.Text(u"X-Test: yes")}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    Send(rig, nPost);
    const std::string body = Body(rig, nPost);
    EXPECT_EQ(body.rfind("POST /echo", 0), 0u) << body;
    EXPECT_NE(body.find("X-Test: yes"), std::string::npos) << body;
    EXPECT_EQ(body.substr(body.size() - 10), "name=value");
    // A GET refuses a body; a negative length stops at the first zero byte.
    const uint64_t nGet = Request(rig, "/echo", u"GET");
    EXPECT_EQ(rig.Call(u"SSystem::HttpFile::SetSendData", {nGet, nData, 10}), u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
    EXPECT_EQ(rig.Call(u"SSystem::HttpFile::SetSendData", {nPost, nData, uint64_t(-1)}), u"<null>");
}
