// The engine's file source filter: header, check bytes and detection from
// the registry store, the pull-mode reader (synchronous and on its worker
// thread), flushing, connection rules and the allocator request.
#include "common/media/graph/mgl_ds_file_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "common/media/graph/mgl_graph_base.h"
#include "common/system/s_file.h"
#include "common/system/s_file_opener.h"
#include "platform/registry/registry.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"

namespace {

using namespace MirelGL;

// Byte i holds i * 7 + 1 modulo 256: byte 0 is 1, byte 36 is 253, byte 37 is 260 - 256 = 4. Since
// 7 is odd, the values repeat only after 256 bytes, so a read from a slightly wrong offset fails
// the comparisons below.
std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) {
        data[i] = uint8_t(i * 7 + 1);
    }
    return data;
}

// A filter over bytes held by the test.
struct Source {
    // The bytes are moved into data before its address is taken. The file works on that address,
    // so a test must not resize data while the filter lives.
    explicit Source(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
        file = new SSystem::SMemoryReferenceFile(data.data(), uint32_t(data.size()));
        // Nothing in this struct deletes file: it is handed over together with the true argument,
        // and the destructor releases the filter alone.
        filter = new MGLDSFileSource(file, true);
    }
    // The body runs before the members are destroyed, so data is still there while the filter goes
    // away.
    ~Source() { filter->Release(); }
    std::vector<uint8_t> data;
    SSystem::SMemoryReferenceFile* file;
    MGLDSFileSource* filter;
};

uint8_t g_header[256];

TEST(MGLDSFileSource, HeaderOfAShortFileEndsInZeros) {
    Source s(Bytes(100));
    EXPECT_EQ(std::memcmp(s.filter->GetHeader(), s.data.data(), 100), 0);
    // The header is 256 bytes whatever the file's length: here 100 bytes from the file and 156
    // zeros.
    for (int i = 100; i < 256; ++i) {
        ASSERT_EQ(s.filter->GetHeader()[i], 0) << i;
    }
    // An entry at offset 200 compares with those zeros.
    EXPECT_TRUE(MGLDSFileSource::MatchCheckText(u"200,2,,0000", s.filter->GetHeader()));
    // The same place compared with a nonzero byte must fail, which shows that the match above
    // really compared the padding and did not skip it.
    EXPECT_FALSE(MGLDSFileSource::MatchCheckText(u"200,1,,01", s.filter->GetHeader()));
}

// A check text is a list of groups of four comma-separated fields: offset, byte count, mask and
// value, the last two in hex digits. An empty mask compares every bit, and all groups have to
// match. For example "0,4,FFFFFFFF,52494646,8,4,,41564920" wants RIFF at offset 0 and "AVI " at
// offset 8. Spaces around fields are allowed, and offset and count may be written with 0x.
TEST(MGLDSFileSource, CheckTexts) {
    // g_header is shared by the whole file, so its contents are reset before use.
    std::memset(g_header, 0, sizeof g_header);
    // The length is given as 16 because the literal has zero bytes in the middle, where a string
    // copy would stop.
    std::memcpy(g_header, "RIFF\x10\0\0\0AVI LIST", 16);
    struct Case {
        const char16_t* text;
        bool match;
    } cases[] = {
        {u"0,4,,52494646", true},
        {u"0, 4, , 52494646", true},
        {u"0x0,0x4,,52494646", true},
        {u"0,4,FFFFFFFF,52494646,8,4,,41564920", true},
        {u"0,4,FFFFFFFF,52494646,8,4,,41564921", false},
        {u"0,4,,52494647", false},
        {u"0,4,FF00FF00,52004600", true},  // the mask hides the second and fourth bytes
        {u"0,4", false},                   // only an offset and a count
        {u"", false},
        {u"   ", false},
        {u"0,0,,", false},              // count 0
        {u"-1,1,,00", false},           // a negative offset never matches
        {u"255,2,,0000", false},        // runs past the header
        {u"0,4,,5249464", false},       // a digit short
        {u"0,257,,00", false},          // longer than the header: refused
        {u"0,99999999999,,00", false},  // huge counts never allocate
        {u"0,4,,52494646,", true},      // a trailing comma
        {u"0,4,,52494646 x", false},
    };
    for (const Case& c : cases) {
        // The failure message narrows the text to char one unit at a time, which is enough because
        // the cases are plain ASCII.
        EXPECT_EQ(MGLDSFileSource::MatchCheckText(c.text, g_header), c.match)
            << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    }
}

// A registry folder of the test's own with check bytes for two subtypes.
class RegistryFolder {
public:
    RegistryFolder() : m_env("QGX_REGISTRY_DIR", m_dir.Path().c_str()) {}
    // Writes one value under the stream major type's key for the given subtype. A second call with
    // the same guid adds another value to the same key, so creating a key that exists has to open
    // it. The ASSERT macros need a void function, and they leave only this function: a failure
    // here is recorded but the calling test runs on.
    void AddSubtype(const char* guid, const char* valueName, const char* text) {
        std::string key =
            std::string("Media Type\\{E436EB83-524F-11CE-9F53-0020AF0BA770}\\") + guid;
        Platform::RegistryKey h = 0;
        bool created = false;
        ASSERT_EQ(Platform::RegistryCreateKey(Platform::kRegistryClassesRoot, key.c_str(),
                                              Platform::kRegistryAllAccess, &h, &created),
                  0u);
        // The stored size counts the terminating zero.
        ASSERT_EQ(Platform::RegistrySetValue(h, valueName, Platform::kRegistryString, text,
                                             uint32_t(std::strlen(text) + 1)),
                  0u);
        Platform::RegistryCloseKey(h);
    }
    // Marks every hive file of the folder read-only, as a store installed
    // for all users is to a program that may not change it.
    void MakeReadOnly() {
        // Only the folder's direct entries are visited, and only the three write bits are removed,
        // so reading stays possible. Call this after the last AddSubtype, which has to write.
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path())) {
            std::filesystem::permissions(entry.path(),
                                         std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_write |
                                             std::filesystem::perms::others_write,
                                         std::filesystem::perm_options::remove);
        }
    }

private:
    // Members are built in this order: the directory must exist before its path goes into the
    // variable, and on destruction the variable is restored before the directory is removed.
    qgx_test::TempDirectory m_dir;
    qgx_test::ScopedEnvironmentVariable m_env;
};

TEST(MGLDSFileSource, WithoutTheStreamKeyOnlyTheGenericType) {
    // Points the registry at an empty folder, so the result does not depend on what the machine's
    // own store holds. It has to be declared before the Source for the filter to see it.
    RegistryFolder registry;
    Source s(Bytes(100));
    // An assertion rather than an expectation, because the next lines index the first entry.
    ASSERT_EQ(s.filter->GetOfferedTypes().size(), 1u);
    EXPECT_EQ(s.filter->GetOfferedTypes()[0].majortype, MEDIATYPE_Stream);
    EXPECT_EQ(s.filter->GetOfferedTypes()[0].subtype, GUID_NULL);
}

TEST(MGLDSFileSource, DetectsSubtypesWhoseCheckBytesMatch) {
    RegistryFolder registry;
    // Both groups hold for the file below: RIFF at offset 0 and "AVI " at offset 8.
    registry.AddSubtype("{E436EB88-524F-11CE-9F53-0020AF0BA770}", "0",
                        "0,4,,52494646,8,4,,41564920");
    // This text matches the file too, but under a value name that is not a number. The subtype
    // must still be offered once, which the count of 2 below checks.
    registry.AddSubtype("{E436EB88-524F-11CE-9F53-0020AF0BA770}", "Source Filter", "0,4,,52494646");
    // This one wants 4F as the first byte while the file starts with 52, so the subtype is not
    // offered.
    registry.AddSubtype("{E436EB87-524F-11CE-9F53-0020AF0BA770}", "0", "0,4,,4F676753");
    // The check bytes match, but the key name cannot be turned into a subtype, so the entry must
    // be passed over without spoiling the others.
    registry.AddSubtype("not a guid", "0", "0,4,,52494646");
    std::vector<uint8_t> riff(64, 0);
    std::memcpy(riff.data(), "RIFF\x10\0\0\0AVI ", 12);
    Source s(riff);
    const auto& types = s.filter->GetOfferedTypes();
    // One detected subtype plus the generic type. The detected one comes first and the GUID_NULL
    // subtype stays last, so a consumer going through the list meets the specific type before the
    // general one.
    ASSERT_EQ(types.size(), 2u);
    GUID avi;
    ASSERT_EQ(CLSIDFromString("{E436EB88-524F-11CE-9F53-0020AF0BA770}", &avi), S_OK);
    EXPECT_EQ(types[0].subtype, avi);
    EXPECT_EQ(types[0].lSampleSize, 1u);
    EXPECT_EQ(types[1].subtype, GUID_NULL);

    // A file that matches nothing gets only the generic type.
    Source other(Bytes(100));
    // The registry is the same, but this file starts with 01 08 0F 16, which fits none of the
    // check texts.
    EXPECT_EQ(other.filter->GetOfferedTypes().size(), 1u);
}

// Detection only reads the store: a store that may not be changed still
// offers its subtypes.
TEST(MGLDSFileSource, DetectsFromAReadOnlyStore) {
    RegistryFolder registry;
    registry.AddSubtype("{E436EB88-524F-11CE-9F53-0020AF0BA770}", "0", "0,4,,52494646");
    // The order matters: the subtype is written first and the folder locked afterwards, before the
    // filter is made.
    registry.MakeReadOnly();
    std::vector<uint8_t> riff(64, 0);
    std::memcpy(riff.data(), "RIFF", 4);
    Source s(riff);
    const auto& types = s.filter->GetOfferedTypes();
    ASSERT_EQ(types.size(), 2u);
    GUID avi;
    ASSERT_EQ(CLSIDFromString("{E436EB88-524F-11CE-9F53-0020AF0BA770}", &avi), S_OK);
    EXPECT_EQ(types[0].subtype, avi);
    EXPECT_EQ(types[1].subtype, GUID_NULL);
}

TEST(MGLDSFileSource, SyncReadClipsAtTheEnd) {
    Source s(Bytes(100));
    uint8_t buffer[32];
    // The filler shows how far a read has written: bytes it did not touch stay 0xEE.
    std::memset(buffer, 0xEE, sizeof buffer);
    // Bytes 90 to 110 are asked for and the file ends at 100, so 10 bytes arrive and S_FALSE
    // reports the clipping. buffer[10] must be untouched.
    EXPECT_EQ(s.filter->SyncRead(90, 20, buffer), S_FALSE);
    EXPECT_EQ(std::memcmp(buffer, s.data.data() + 90, 10), 0);
    EXPECT_EQ(buffer[10], 0xEE);
    // A read that starts exactly at the end has nothing to deliver and fails, unlike the clipped
    // read above. A negative offset fails as well.
    EXPECT_EQ(s.filter->SyncRead(100, 20, buffer), E_FAIL);
    EXPECT_EQ(s.filter->SyncRead(0, 20, buffer), S_OK);
    EXPECT_EQ(s.filter->SyncRead(-1, 4, buffer), E_FAIL);
    int64_t total = 0, available = 0;
    EXPECT_EQ(s.filter->Length(&total, &available), S_OK);
    EXPECT_EQ(total, 100);
    EXPECT_EQ(available, 100);
    // The total length pointer is required, even when the caller passes a place for the available
    // length.
    EXPECT_EQ(s.filter->Length(nullptr, &available), E_POINTER);
}

TEST(MGLDSFileSource, ReadsInAnyOrderAndPastAGrownEnd) {
    qgx_test::TempDirectory dir;
    const std::string path = dir / "grows.bin";
    const std::u16string wide(path.begin(), path.end());
    std::vector<uint8_t> data = Bytes(300);
    {
        // Only the first 100 of the 300 bytes are written now. The block ends the writer's life
        // before the file is opened for reading; the remaining 200 bytes are added further down.
        SSystem::SFile f;
        ASSERT_EQ(f.Open(wide.c_str(), SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_WRITE), 0);
        f.Write(data.data(), 100);
    }
    auto* file = new SSystem::SFile();
    // Sharing for writing is needed because the file is opened a second time for writing while the
    // filter still holds this handle.
    ASSERT_EQ(file->Open(wide.c_str(), SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ |
                                           SSystem::SFILE_OPEN_SHARE_WRITE),
              0);
    auto* filter = new MGLDSFileSource(file, true);
    uint8_t buffer[20];
    // The offsets go forward to 50, back to 0, to 10 inside the range just read, to 30 where that
    // read ended, to 30 once more, and to 80, whose 20 bytes end exactly at 100 and so still give
    // S_OK.
    for (int64_t at : {50, 0, 10, 30, 30, 80}) {
        ASSERT_EQ(filter->SyncRead(at, 20, buffer), S_OK) << at;
        EXPECT_EQ(std::memcmp(buffer, data.data() + at, 20), 0) << at;
    }
    // Offset 150 lies past the 100 bytes the file has so far. The same read is repeated after the
    // file has grown.
    EXPECT_EQ(filter->SyncRead(150, 20, buffer), E_FAIL);
    {
        SSystem::SFile f;
        // Opened without the create flag and positioned at 100, so the new bytes continue the
        // pattern after the existing ones.
        ASSERT_EQ(f.Open(wide.c_str(), SSystem::SFILE_OPEN_WRITE | SSystem::SFILE_OPEN_SHARE_READ |
                                           SSystem::SFILE_OPEN_SHARE_WRITE),
                  0);
        f.Seek(100, SSystem::SFILE_SEEK_BEGIN);
        f.Write(data.data() + 100, 200);
    }
    // The file grew: a read past the length known before sees the new end.
    ASSERT_EQ(filter->SyncRead(150, 20, buffer), S_OK);
    EXPECT_EQ(std::memcmp(buffer, data.data() + 150, 20), 0);
    filter->Release();
}

// A sample from the memory allocator with the given times.
struct Sample {
    // Makes an allocator with one buffer of size bytes, alignment 1 and no prefix. The steps
    // depend on each other: the properties are set first, then Commit makes the memory available,
    // and only then can GetBuffer hand out the sample.
    Sample(LONG size, REFERENCE_TIME start, REFERENCE_TIME end) {
        allocator = new MGLMemAllocator();
        ALLOCATOR_PROPERTIES want{1, size, 1, 0}, got{};
        EXPECT_EQ(allocator->SetProperties(&want, &got), S_OK);
        EXPECT_EQ(allocator->Commit(), S_OK);
        EXPECT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
        sample->SetTime(&start, &end);
    }
    // The sample goes back first, then the allocator is decommitted and released, so the buffer is
    // not in use when its memory is given up.
    ~Sample() {
        sample->Release();
        allocator->Decommit();
        allocator->Release();
    }
    MGLMemAllocator* allocator;
    IMediaSample* sample = nullptr;
};

TEST(MGLDSFileSource, SyncReadAlignedScalesTimesAndClips) {
    Source s(Bytes(1000));
    constexpr REFERENCE_TIME kScale = 10000000;
    // Sample times are byte offsets multiplied by 10000000, so this asks for bytes 0 to 4096. The
    // file has 1000: the read is clipped, the actual length becomes 1000 and the end time is
    // rewritten to 1000 * kScale.
    Sample sample(4096, 0, 4096 * kScale);
    EXPECT_EQ(s.filter->SyncReadAligned(sample.sample), S_FALSE);
    EXPECT_EQ(sample.sample->GetActualDataLength(), 1000);
    REFERENCE_TIME start = 0, end = 0;
    EXPECT_EQ(sample.sample->GetTime(&start, &end), S_OK);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 1000 * kScale);
    uint8_t* p = nullptr;
    sample.sample->GetPointer(&p);
    EXPECT_EQ(std::memcmp(p, s.data.data(), 1000), 0);

    // Times that read nothing fail.
    struct Case {
        REFERENCE_TIME start, end;
    } bad[] = {{-kScale, 10 * kScale},
               {10 * kScale, 10 * kScale},
               {20 * kScale, 10 * kScale},
               {0, 5000 * kScale + 1}};
    // With 10000 bytes in the file, clipping at its end plays no part in the last case. That range
    // exceeds the 4096-byte sample and is not a whole number of bytes either. The other three
    // start below zero, are empty, or end before they start.
    Source raw(Bytes(10000));
    for (const Case& c : bad) {
        Sample bs(4096, c.start, c.end);
        EXPECT_EQ(raw.filter->SyncReadAligned(bs.sample), E_FAIL) << c.start << " " << c.end;
    }
    // Raw timestamps are byte offsets.
    ASSERT_EQ(raw.filter->SetTimestampMode(1), S_OK);
    Sample rs(16, 100, 116);
    EXPECT_EQ(raw.filter->SyncReadAligned(rs.sample), S_OK);
    rs.sample->GetPointer(&p);
    EXPECT_EQ(std::memcmp(p, raw.data.data() + 100, 16), 0);
}

// A file whose reads stop short of its length.
class ShortReadFile : public SSystem::SMemoryReferenceFile {
public:
    using SSystem::SMemoryReferenceFile::SMemoryReferenceFile;
    // Requests of more than 8 bytes get 8 fewer and smaller ones pass unchanged, so 512 gives 504
    // and 64 gives 56. The length the file reports is not overridden.
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        return SSystem::SMemoryReferenceFile::Read(pBuffer, nBytes > 8 ? nBytes - 8 : nBytes);
    }
};

TEST(MGLDSFileSource, AShortReadReportsTheBytesRead) {
    std::vector<uint8_t> data = Bytes(1000);
    auto* filter = new MGLDSFileSource(new ShortReadFile(data.data(), 1000), true);
    constexpr REFERENCE_TIME kScale = 10000000;
    // Bytes 0 to 512 lie well inside the 1000-byte file, so S_FALSE, the actual length 504 and the
    // shortened end time can come only from the short read.
    Sample sample(512, 0, 512 * kScale);
    EXPECT_EQ(filter->SyncReadAligned(sample.sample), S_FALSE);
    EXPECT_EQ(sample.sample->GetActualDataLength(), 504);
    REFERENCE_TIME start = 0, end = 0;
    sample.sample->GetTime(&start, &end);
    EXPECT_EQ(end, 504 * kScale);
    uint8_t buffer[64];
    EXPECT_EQ(filter->SyncRead(0, 64, buffer), S_FALSE);
    filter->Release();
}

TEST(MGLDSFileSource, RequestsAreReadOnTheWorkerThread) {
    Source s(Bytes(1000));
    constexpr REFERENCE_TIME kScale = 10000000;
    Sample a(100, 0, 100 * kScale);
    // Starts at byte 900 of 1000, so only 100 of the requested bytes exist.
    Sample b(4096, 900 * kScale, 4096 * kScale);
    // The second argument comes back from WaitForNext with its sample. The two requests must be
    // returned in the order they were made.
    ASSERT_EQ(s.filter->Request(a.sample, 7), S_OK);
    ASSERT_EQ(s.filter->Request(b.sample, 8), S_OK);
    IMediaSample* done = nullptr;
    uintptr_t user = 0;
    // The 5 seconds only keep a broken worker from hanging the test.
    ASSERT_EQ(s.filter->WaitForNext(5000, &done, &user), S_OK);
    EXPECT_EQ(done, a.sample);
    EXPECT_EQ(user, 7u);
    // The clipped read's S_FALSE is reported as S_OK.
    ASSERT_EQ(s.filter->WaitForNext(5000, &done, &user), S_OK);
    EXPECT_EQ(done, b.sample);
    EXPECT_EQ(user, 8u);
    EXPECT_EQ(b.sample->GetActualDataLength(), 100);
    // Both requests have been collected. With nothing left, the call times out and must also clear
    // done, which still pointed to the previous sample.
    EXPECT_EQ(s.filter->WaitForNext(0, &done, &user), VFW_E_TIMEOUT);
    EXPECT_EQ(done, nullptr);
    EXPECT_EQ(s.filter->WaitForNext(0, nullptr, &user), E_POINTER);
}

TEST(MGLDSFileSource, Flushing) {
    Source s(Bytes(100));
    Sample a(100, 0, 100 * REFERENCE_TIME(10000000));
    EXPECT_EQ(s.filter->BeginFlush(), S_OK);
    // Flushes do not nest: a second BeginFlush changes nothing and says so with S_FALSE, and a
    // single EndFlush below ends the flush.
    EXPECT_EQ(s.filter->BeginFlush(), S_FALSE);
    EXPECT_EQ(s.filter->Request(a.sample, 1), VFW_E_WRONG_STATE);
    IMediaSample* done = nullptr;
    uintptr_t user = 0;
    EXPECT_EQ(s.filter->WaitForNext(10000, &done, &user), VFW_E_TIMEOUT);
    EXPECT_EQ(done, nullptr);
    EXPECT_EQ(s.filter->EndFlush(), S_OK);
    EXPECT_EQ(s.filter->EndFlush(), S_FALSE);
    // The sample was refused during the flush, so it is still free to be queued now.
    EXPECT_EQ(s.filter->Request(a.sample, 1), S_OK);
    EXPECT_EQ(s.filter->WaitForNext(5000, &done, &user), S_OK);
}

TEST(MGLDSFileSource, RequestAllocatorFillsZeroProperties) {
    Source s(Bytes(100));
    ALLOCATOR_PROPERTIES zero{0, 0, 0, 0};
    IMemAllocator* allocator = nullptr;
    // With no preferred allocator the filter supplies its own and replaces the zeros with its
    // defaults: 4 buffers of 16384 bytes, aligned to 1. The caller owns the returned reference and
    // releases it.
    ASSERT_EQ(s.filter->RequestAllocator(nullptr, &zero, &allocator), S_OK);
    ALLOCATOR_PROPERTIES got{};
    allocator->GetProperties(&got);
    EXPECT_EQ(got.cBuffers, 4);
    EXPECT_EQ(got.cbBuffer, 16384);
    EXPECT_EQ(got.cbAlign, 1);
    allocator->Release();
    EXPECT_EQ(s.filter->RequestAllocator(nullptr, &zero, nullptr), E_POINTER);
}

// An input pin of a consumer that never asks for IAsyncReader (push mode)
// or does (pull mode).
class ConsumerFilter : public MGLFilterBase {
public:
    explicit ConsumerFilter(bool bPull) : MGLFilterBase(GUID_NULL, u"consumer") {
        m_pins.push_back(new Pin(this, bPull));
    }
    class Pin : public MGLPinBase {
    public:
        Pin(ConsumerFilter* f, bool bPull) : MGLPinBase(f, u"In", PINDIR_INPUT), m_bPull(bPull) {}
        HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override {
            return pmt->majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
        }
        // Decides the mode. The pull consumer asks the connecting pin for IAsyncReader and drops
        // it at once, since the asking is what counts. The push consumer reports success without
        // asking, and the output pin then has to refuse the connection.
        HRESULT CompleteConnect(IPin* pConnector) override {
            if (m_bPull) {
                IAsyncReader* reader = nullptr;
                if (FAILED(pConnector->QueryInterface(IID_IAsyncReader,
                                                      reinterpret_cast<void**>(&reader)))) {
                    return E_FAIL;
                }
                reader->Release();
            }
            return S_OK;
        }
        bool m_bPull;
    };
};

TEST(MGLDSFileSource, ConnectsOnlyToPullModeConsumers) {
    for (bool pull : {false, true}) {
        Source s(Bytes(100));
        auto* consumer = new ConsumerFilter(pull);
        IPin* in = consumer->GetPins()[0];
        // A complete type is tried as it is; a partial one through the
        // type lists, where a refusal leaves no acceptable type.
        AM_MEDIA_TYPE complete{};
        complete.majortype = MEDIATYPE_Stream;
        // The format type is set to make the type complete. Its value has no influence on the
        // consumer, which looks at the major type alone.
        complete.formattype = FORMAT_WaveFormatEx;
        if (!pull) {
            EXPECT_EQ(s.filter->GetOutputPin()->Connect(in, nullptr), VFW_E_NO_ACCEPTABLE_TYPES);
        }
        const HRESULT hr = s.filter->GetOutputPin()->Connect(in, &complete);
        // The consumer's pin returned S_OK in both modes, so the E_FAIL in push mode comes from
        // the source's side. Both ends must be left unconnected in that case.
        EXPECT_EQ(hr, pull ? S_OK : E_FAIL);
        EXPECT_EQ(s.filter->GetOutputPin()->IsConnected(), pull);
        EXPECT_EQ(consumer->GetPins()[0]->IsConnected(), pull);
        if (pull) {
            EXPECT_EQ(s.filter->GetOutputPin()->Connect(in, nullptr), VFW_E_ALREADY_CONNECTED);
            // Each pin is disconnected on its own side, before the consumer is released.
            s.filter->GetOutputPin()->Disconnect();
            in->Disconnect();
        }
        consumer->Release();
    }
}

TEST(MGLDSFileSource, FilterAndPinBasics) {
    Source s(Bytes(100));
    CLSID clsid;
    EXPECT_EQ(s.filter->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_MGLDSFileSource);
    FILTER_INFO info{};
    // The filter has not joined a graph, so info carries no graph reference that would have to be
    // released.
    EXPECT_EQ(s.filter->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.achName), u"SourceFile");
    IPin* pin = nullptr;
    EXPECT_EQ(s.filter->FindPin(u"Out", &pin), S_OK);
    ASSERT_NE(pin, nullptr);
    pin->Release();
    // Pin names are compared with their case, and a failed search clears the pointer left from the
    // search before.
    EXPECT_EQ(s.filter->FindPin(u"out", &pin), VFW_E_NOT_FOUND);
    EXPECT_EQ(pin, nullptr);
    // The pins enumerator yields the pin once; Clone starts over.
    IEnumPins* pins = nullptr;
    ASSERT_EQ(s.filter->EnumPins(&pins), S_OK);
    IPin* got[2] = {};
    ULONG fetched = 0;
    // The fetched count may be left out only when a single item is requested. The refused call
    // does not move the enumerator, as the next one still gets the pin.
    EXPECT_EQ(pins->Next(2, got, nullptr), E_INVALIDARG);
    EXPECT_EQ(pins->Next(2, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    got[0]->Release();
    EXPECT_EQ(pins->Skip(1), S_FALSE);
    IEnumPins* clone = nullptr;
    ASSERT_EQ(pins->Clone(&clone), S_OK);
    EXPECT_EQ(clone->Next(1, got, nullptr), S_OK);
    got[0]->Release();
    clone->Release();
    pins->Release();
    // The types enumerator: one generic type.
    IEnumMediaTypes* types = nullptr;
    ASSERT_EQ(s.filter->GetOutputPin()->EnumMediaTypes(&types), S_OK);
    AM_MEDIA_TYPE* mt[2] = {};
    EXPECT_EQ(types->Next(2, mt, nullptr), E_INVALIDARG);
    EXPECT_EQ(types->Next(1, mt, nullptr), S_OK);
    EXPECT_EQ(mt[0]->majortype, MEDIATYPE_Stream);
    // The caller owns each media type it gets from the enumerator and has to free it.
    DeleteMediaType(mt[0]);
    EXPECT_EQ(types->Next(1, mt, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    types->Release();
    // States are only recorded.
    FILTER_STATE state;
    s.filter->Run(0);
    s.filter->GetState(0, &state);
    EXPECT_EQ(state, State_Running);
    // The pin is not even connected, but the running state is checked first. Stop has to come
    // before any disconnection.
    EXPECT_EQ(s.filter->GetOutputPin()->Disconnect(), VFW_E_NOT_STOPPED);
    s.filter->Stop();
    EXPECT_EQ(s.filter->GetOutputPin()->EndOfStream(), E_UNEXPECTED);
    EXPECT_EQ(s.filter->QueryVendorInfo(nullptr), E_NOTIMPL);
}

}  // namespace
