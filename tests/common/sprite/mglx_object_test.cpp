/*
 * Pins the byte format of object records and the factory behind them. A record is a UTF-16 class
 * name with its unit count, a body length and the body; the tests build such bytes by hand, run
 * them through WriteObject and ReadObject on in-memory files, and check the result as well as the
 * exact stream position left behind. Creators registered by name turn the name back into an
 * object, and that registry is shared by the tests, as are the creator call counters. Object
 * references are tested apart from this: they store just a name, resolved through the mapper
 * current on the thread.
 */
#include "common/sprite/mglx_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/sprite/mglx_sprite_classes.h"
#include "common/system/s_test_memory_file.h"
#include "common/system/s_thread.h"
#include "mglx_test_objects.h"
#include "support/captured_debug_output.h"

using MirelGL::MGLObject;
using MirelGL::MGLObjectSavingMapper;
using s_test::MemoryFile;

namespace {

// Spells out the byte order by shifts, so the expected bytes don't depend on the host: 0x80000000
// gives 0, 0, 0, 0x80.
std::vector<uint8_t> Le32(uint32_t n) {
    return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24)};
}

// The record head of a class name: count and UTF-16LE units.
std::vector<uint8_t> NameBytes(const std::string& name) {
    // The count is in UTF-16 units, not bytes: the 21 characters of SpriteTest::FixedBody give 4 +
    // 42 = 46 bytes. Each char becomes one unit with a zero high byte, so this suits names whose
    // characters fit in one byte.
    std::vector<uint8_t> v = Le32(static_cast<uint32_t>(name.size()));
    for (char c : name) {
        v.push_back(static_cast<uint8_t>(c));
        v.push_back(0);
    }
    return v;
}

void Append(std::vector<uint8_t>& v, const std::vector<uint8_t>& w) {
    v.insert(v.end(), w.begin(), w.end());
}

// The top byte is widened to uint32_t before its shift because a byte of 0x80 or more would
// otherwise be shifted into the sign bit of an int. The caller must make sure that four bytes
// exist at the offset.
uint32_t ReadLe32(const std::vector<uint8_t>& v, size_t at) {
    return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

// A file that cannot move back: Seek leaves the position where it is.
class ForwardOnlyFile : public MemoryFile {
public:
    // Writes still go through MemoryFile and append as usual; just the return to an earlier
    // position has no effect. This is what keeps a writer from filling in a length it left open.
    uint64_t Seek(int64_t, int32_t) override { return m_nPos; }
};

class ObjectRecord : public ::testing::Test {
protected:
    // Runs before each test of this fixture, since those tests name SpriteTest classes in their
    // records. The mapper tests construct their objects directly and do without it.
    void SetUp() override { sprite_test::LinkTestObjects(); }
};

}  // namespace

TEST_F(ObjectRecord, NullObjectIsFourZeroBytes) {
    MemoryFile file;
    EXPECT_EQ(MGLObject::WriteObject(nullptr, &file), 0);
    // A null object is a name count of zero and nothing more: no body length follows it.
    EXPECT_EQ(file.m_bytes, std::vector<uint8_t>(4, 0));
    // One byte beyond the record shows that the reader takes the four count bytes and stops,
    // rather than going on to look for a length.
    file.m_bytes.push_back(0x55);
    file.m_nPos = 0;
    EXPECT_EQ(MGLObject::ReadObject(&file), nullptr);
    EXPECT_EQ(file.m_nPos, 4u);
}

TEST_F(ObjectRecord, BodyLengthIsFilledInAndShortLoadSkipsToTheEnd) {
    sprite_test::FixedBody object;
    MemoryFile file;
    ASSERT_EQ(MGLObject::WriteObject(&object, &file), 0);
    std::vector<uint8_t> expected = NameBytes("SpriteTest::FixedBody");
    // Save writes ten bytes while Load takes six, so the two sides disagree on purpose. The record
    // is 46 + 4 + 10 = 60 bytes long; Load stops at 56 and the reader has to skip the last four.
    Append(expected, Le32(10));
    Append(expected, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(file.m_bytes, expected);

    Append(file.m_bytes, {0xAB});  // whatever follows the record
    file.m_nPos = 0;
    MGLObject* pRead = MGLObject::ReadObject(&file);
    ASSERT_NE(pRead, nullptr);
    auto* pFixed = vslDynamicCast<sprite_test::FixedBody>(pRead);
    ASSERT_NE(pFixed, nullptr);
    // Compared with memcmp because the data begins with a zero byte, at which a string comparison
    // would stop.
    EXPECT_EQ(std::memcmp(pFixed->m_abRead, "\0\1\2\3\4\5", 6), 0);
    EXPECT_EQ(file.m_nPos, expected.size());
    delete pRead;
}

TEST_F(ObjectRecord, UnknownLengthLeavesTheStreamWhereLoadStopped) {
    std::vector<uint8_t> bytes = NameBytes("SpriteTest::FixedBody");
    // The offset of the first body byte: 46 for the name plus 4 for the length, so 50.
    const size_t nBody = bytes.size() + 4;
    // 0x80000000 stands for a length that was never filled in. With no known end to skip to, the
    // stream stays after the six bytes Load took, at 56, and the last four body bytes remain
    // unread.
    Append(bytes, Le32(0x80000000u));
    Append(bytes, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    MemoryFile file(bytes);
    MGLObject* pRead = MGLObject::ReadObject(&file);
    ASSERT_NE(pRead, nullptr);
    EXPECT_EQ(file.m_nPos, nBody + 6);
    delete pRead;
}

TEST_F(ObjectRecord, FailedReadsLeaveTheStreamAtTheFailingStep) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // Where the stream must stand after the failure, counted from the start of the bytes. A
        // caller can tell from it which step gave up.
        size_t nPosAfter;
    };
    const std::vector<uint8_t> unknown = NameBytes("MirelGL::NoSuchClass");
    const std::vector<uint8_t> notObject = NameBytes("SpriteTest::NotAnObject");
    const std::vector<uint8_t> failing = NameBytes("SpriteTest::FailingLoad");
    const std::vector<uint8_t> fixed = NameBytes("SpriteTest::FixedBody");
    // Takes the head by value and returns the extended copy, so the same name bytes can serve
    // several cases.
    auto with = [](std::vector<uint8_t> v, const std::vector<uint8_t>& tail) {
        Append(v, tail);
        return v;
    };
    // The offsets follow the order of reading: name, object creation and type check, length, body.
    // An unknown or unsuitable class stops right after the name. A failing Load stops one byte
    // into the body, 4 + 1 after the name, and the rest of the body is not skipped. Input that is
    // cut short is consumed to its end: the count of 5 is followed by a single unit, hence 4 + 2 =
    // 6.
    const Case cases[] = {
        // an unregistered class: the body length is the next thing to read
        {"unknown class", with(unknown, Le32(2)), unknown.size()},
        {"not an MGLObject", with(notObject, Le32(0)), notObject.size()},
        {"load fails", with(failing, with(Le32(8), {1, 2, 3, 4, 5, 6, 7, 8})), failing.size() + 5},
        {"length cut short", with(fixed, {1, 0}), fixed.size() + 2},
        {"name cut short", std::vector<uint8_t>{5, 0, 0, 0, 'A', 0}, 6},
        {"stream ends in the count", std::vector<uint8_t>{1, 0}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile file(c.bytes);
        EXPECT_EQ(MGLObject::ReadObject(&file), nullptr);
        EXPECT_EQ(file.m_nPos, c.nPosAfter);
    }
    // The unknown class's length field is intact after the failed read.
    MemoryFile file(with(unknown, Le32(2)));
    ASSERT_EQ(MGLObject::ReadObject(&file), nullptr);
    // Reading on from the failed record yields the length 2, so a caller could still use it to
    // step over the body.
    uint8_t ab[4];
    ASSERT_EQ(file.Read(ab, 4), 4u);
    EXPECT_EQ(ReadLe32(std::vector<uint8_t>(ab, ab + 4), 0), 2u);
}

TEST_F(ObjectRecord, AnObjectOfTheWrongKindIsDestroyed) {
    // The counter is static and other tests destroy such objects too, so the test compares with
    // the value before the read instead of expecting 1.
    const int nBefore = sprite_test::NotAnObject::s_nDestroyed;
    std::vector<uint8_t> bytes = NameBytes("SpriteTest::NotAnObject");
    Append(bytes, Le32(0));
    MemoryFile file(bytes);
    EXPECT_EQ(MGLObject::ReadObject(&file), nullptr);
    EXPECT_EQ(sprite_test::NotAnObject::s_nDestroyed, nBefore + 1);
}

TEST_F(ObjectRecord, ClassNameCountIsBoundedBeforeAnythingIsRead) {
    // 1025 is the first count beyond the limit. The other two are extremes: doubled into a byte
    // size in 32 bits, 0x7FFFFFFF turns negative if signed, and 0xFFFFFFFF is already -1.
    for (uint32_t nCount : {1025u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(nCount);
        std::vector<uint8_t> bytes = Le32(nCount);
        // Enough data follows for 1025 units, which take 2050 bytes, so that case can't fail
        // merely because the stream ends. A position of 4 then shows that the count itself was
        // refused.
        bytes.resize(bytes.size() + 4096, 'A');
        MemoryFile file(bytes);
        EXPECT_EQ(MGLObject::ReadObject(&file), nullptr);
        EXPECT_EQ(file.m_nPos, 4u);
    }
    // 1,024 units is still a name (of an unknown class here).
    std::vector<uint8_t> bytes = NameBytes(std::string(1024, 'A'));
    Append(bytes, Le32(0));
    MemoryFile file(bytes);
    EXPECT_EQ(MGLObject::ReadObject(&file), nullptr);
    // All 1024 units were consumed, two bytes each, and the read failed afterwards on the unknown
    // class, before the length.
    EXPECT_EQ(file.m_nPos, 4u + 2048u);
}

TEST_F(ObjectRecord, NegativeLengthOtherThanUnknownIsRefused) {
    // As signed numbers these are -1, -10 and the direct neighbour of the unknown-length marker.
    // Taken as an offset, -10 would put the end of the record before its body.
    for (uint32_t nLength : {0xFFFFFFFFu, 0xFFFFFFF6u, 0x80000001u}) {
        SCOPED_TRACE(nLength);
        std::vector<uint8_t> bytes = NameBytes("SpriteTest::FixedBody");
        const size_t nAfterLength = bytes.size() + 4;
        Append(bytes, Le32(nLength));
        Append(bytes, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        MemoryFile file(bytes);
        EXPECT_EQ(MGLObject::ReadObject(&file), nullptr);
        // Nothing of the body is read: the stream stands at 50, just after the refused length.
        EXPECT_EQ(file.m_nPos, nAfterLength);
    }
}

// A chain of nested records of the given number of levels.
std::unique_ptr<sprite_test::NestedBody> NestedChain(int nLevels) {
    auto root = std::make_unique<sprite_test::NestedBody>();
    sprite_test::NestedBody* pLevel = root.get();
    // The root counts as level one, so the loop adds nLevels - 1 children; a chain of one level is
    // a lone root without children. Each child hangs on its parent by a raw pointer, and just the
    // root is returned in a smart pointer.
    for (int i = 1; i < nLevels; ++i) {
        auto* pChild = new sprite_test::NestedBody();
        pLevel->m_apChildren[0] = pChild;
        pLevel->m_nChildren = 1;
        pLevel = pChild;
    }
    return root;
}

// Follows the first child alone and ends when that entry is null or of another class. It therefore
// measures chains from NestedChain; a root whose first child is a FixedBody would count as one
// level.
int NestedLevels(MGLObject* pObject) {
    int nLevels = 0;
    for (auto* p = vslDynamicCast<sprite_test::NestedBody>(pObject); p != nullptr;
         p = vslDynamicCast<sprite_test::NestedBody>(p->m_apChildren[0])) {
        ++nLevels;
    }
    return nLevels;
}

// Records nest up to 256 levels. A deeper one is not read, and no tree comes
// back with that part cut off: the debug output says why (once a read), and
// the outermost record fails, also when the deep chain is one child among
// others. The next read starts at the top again.
TEST_F(ObjectRecord, NestingDeeperThan256LevelsFailsTheRead) {
    // The limit applies to the whole tree: 256 levels alone can be read, but the same chain below
    // a root with three siblings is 257 levels deep and fails. When there are siblings the root
    // adds one level, however many there are.
    const struct {
        int nLevels;
        int nSiblings;  // children of the root before the chain
        bool bRead;
    } cases[] = {
        {1, 0, true},    {255, 0, true},  {256, 0, true},  {256, 3, false},
        {257, 0, false}, {300, 0, false}, {300, 2, false}, {1000, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nLevels) + " levels, " + std::to_string(c.nSiblings) +
                     " siblings");
        std::unique_ptr<sprite_test::NestedBody> chain = NestedChain(c.nLevels);
        sprite_test::NestedBody root;
        sprite_test::NestedBody* pTop = chain.get();
        if (c.nSiblings != 0) {
            // the chain below a root, after a few leaves: one level more
            for (int i = 0; i < c.nSiblings; ++i) {
                // The leaves come before the chain, so the reader has already restored some
                // children when it meets the level that is too deep. Even then no partial tree may
                // be returned.
                root.m_apChildren[root.m_nChildren++] = new sprite_test::FixedBody();
            }
            // The root takes the chain over here; release keeps the smart pointer from deleting it
            // as well.
            root.m_apChildren[root.m_nChildren++] = chain.release();
            pTop = &root;
        }
        MemoryFile file;
        ASSERT_EQ(MGLObject::WriteObject(pTop, &file), 0);
        // Created after the write, so the captured text comes from reading alone.
        QgxTest::CapturedDebugOutput debug;
        file.m_nPos = 0;
        std::unique_ptr<MGLObject> pRead(MGLObject::ReadObject(&file));
        const std::string said = "object records nested deeper than 256 levels are not read\n";
        if (c.bRead) {
            ASSERT_NE(pRead, nullptr);
            EXPECT_EQ(NestedLevels(pRead.get()), c.nLevels);
            EXPECT_EQ(debug.Text(), "");
        } else {
            EXPECT_EQ(pRead, nullptr);
            // Comparing the whole text also proves that the message appears once, even for 1000
            // levels or with siblings around the chain.
            EXPECT_EQ(debug.Text(), said);
        }
        // The depth and the cut start afresh with the next record.
        std::unique_ptr<sprite_test::NestedBody> small = NestedChain(3);
        MemoryFile smallFile;
        ASSERT_EQ(MGLObject::WriteObject(small.get(), &smallFile), 0);
        smallFile.m_nPos = 0;
        std::unique_ptr<MGLObject> pSmall(MGLObject::ReadObject(&smallFile));
        ASSERT_NE(pSmall, nullptr);
        EXPECT_EQ(NestedLevels(pSmall.get()), 3);
    }
}

// A nested record that cannot be read (its class is unknown) is still an
// empty entry of a tree that reads.
TEST_F(ObjectRecord, UnreadableNestedRecordIsAnEmptyEntry) {
    // The body of the outer record: a child count of 1, then the nested record with its 44-byte
    // name, its length and two body bytes, 54 bytes in all.
    std::vector<uint8_t> body = Le32(1);
    Append(body, NameBytes("MirelGL::NoSuchClass"));
    Append(body, Le32(2));
    Append(body, {7, 7});
    std::vector<uint8_t> bytes = NameBytes("SpriteTest::NestedBody");
    Append(bytes, Le32(static_cast<uint32_t>(body.size())));
    Append(bytes, body);
    QgxTest::CapturedDebugOutput debug;
    MemoryFile file(bytes);
    std::unique_ptr<MGLObject> pRead(MGLObject::ReadObject(&file));
    auto* pNested = vslDynamicCast<sprite_test::NestedBody>(pRead.get());
    ASSERT_NE(pNested, nullptr);
    EXPECT_EQ(pNested->m_nChildren, 1u);
    EXPECT_EQ(pNested->m_apChildren[0], nullptr);
    // The nested read stops after its name and leaves six bytes behind. The outer record's own
    // length brings the stream to the end all the same.
    EXPECT_EQ(file.m_nPos, bytes.size());
    EXPECT_EQ(debug.Text(), "");
}

TEST_F(ObjectRecord, WriterCornerCases) {
    // A file that cannot seek back keeps the placeholder.
    sprite_test::FixedBody object;
    ForwardOnlyFile forward;
    EXPECT_EQ(MGLObject::WriteObject(&object, &forward), 0);
    const size_t nName = NameBytes("SpriteTest::FixedBody").size();
    EXPECT_EQ(ReadLe32(forward.m_bytes, nName), 0x80000000u);
    // The 14 are the length field and ten body bytes. Had the length been written a second time at
    // the current position, the file would be four bytes longer.
    EXPECT_EQ(forward.m_bytes.size(), nName + 14);

    // A failed Save still gets its length; its result is returned.
    object.m_nSaveResult = 7;
    MemoryFile file;
    EXPECT_EQ(MGLObject::WriteObject(&object, &file), 7);
    EXPECT_EQ(ReadLe32(file.m_bytes, nName), 10u);
    // After going back to fill in the length the writer returns to the end, so that another record
    // can follow directly.
    EXPECT_EQ(file.m_nPos, nName + 14);

    // A name that cannot be written gives 1; so does a null object's count.
    MemoryFile full;
    // Six bytes hold the count and the first of the 21 units, so writing breaks off inside the
    // name.
    full.m_nTotalLimit = 6;
    EXPECT_EQ(MGLObject::WriteObject(&object, &full), 1);
    MemoryFile tiny;
    // One byte too few for the four-byte count that makes up a null record.
    tiny.m_nTotalLimit = 3;
    EXPECT_EQ(MGLObject::WriteObject(nullptr, &tiny), 1);
}

namespace {
// Index 0 counts calls of FirstCreator, index 1 those of SecondCreator. The two differ in their
// result as well: the first makes nothing, the second a FixedBody, whatever name it is registered
// under.
int g_nCreatorCalls[2] = {0, 0};
VSLObject* FirstCreator() {
    ++g_nCreatorCalls[0];
    return nullptr;
}
VSLObject* SecondCreator() {
    ++g_nCreatorCalls[1];
    return new sprite_test::FixedBody();
}
}  // namespace

TEST_F(ObjectRecord, FactoryKeepsTheLastCreatorOfAName) {
    // Counted from here: another test of the record may have run first.
    g_nCreatorCalls[0] = 0;
    g_nCreatorCalls[1] = 0;
    EXPECT_EQ(MGLObject::RegisterNewObjectFunc("SpriteTest::Twice", &FirstCreator), &FirstCreator);
    // Taken after the first registration, so the comparison holds whether or not the name was
    // there before this test. Registering it again must replace the entry, not add one.
    const uint32_t nCount = MGLObject::m_mapNewObjectFunc->GetLength();
    EXPECT_EQ(MGLObject::RegisterNewObjectFunc("SpriteTest::Twice", &SecondCreator),
              &SecondCreator);
    EXPECT_EQ(MGLObject::m_mapNewObjectFunc->GetLength(), nCount);
    VSLObject* p = MGLObject::CreateObject(u"SpriteTest::Twice");
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(g_nCreatorCalls[0], 0);
    EXPECT_EQ(g_nCreatorCalls[1], 1);
    delete p;

    // A creator registered again after its name was looked up is the one
    // used from then on (the last class found is remembered).
    EXPECT_EQ(MGLObject::RegisterNewObjectFunc("SpriteTest::Twice", &FirstCreator), &FirstCreator);
    // FirstCreator returns null, and deleting null does nothing; the call is made for its effect
    // on the counter.
    delete MGLObject::CreateObject(u"SpriteTest::Twice");
    EXPECT_EQ(g_nCreatorCalls[0], 1);
    MGLObject::RegisterNewObjectFunc("SpriteTest::Twice", &SecondCreator);
    delete MGLObject::CreateObject(u"SpriteTest::Twice");
    EXPECT_EQ(g_nCreatorCalls[0], 1);
    EXPECT_EQ(g_nCreatorCalls[1], 2);

    EXPECT_EQ(MGLObject::CreateObject(nullptr), nullptr);
    // Differs from the registered name just in the case of one letter, so the lookup has to be
    // case-sensitive.
    EXPECT_EQ(MGLObject::CreateObject(u"SpriteTest::twice"), nullptr);
    VSLObject* pBase = MGLObject::CreateObject(u"MirelGL::MGLObject");
    ASSERT_NE(pBase, nullptr);
    EXPECT_STREQ(pBase->GetClassName(), "MirelGL::MGLObject");
    EXPECT_EQ(MGLObject::m_RuntimeClass.m_pfnCreateObject != nullptr, true);
    delete pBase;
}

// Strictly less rules out equal neighbours too, so in an ordered map no name occurs twice.
// Starting at 1 keeps the unsigned i - 1 from wrapping and lets a map with fewer than two entries
// pass.
TEST_F(ObjectRecord, MapIsOrderedByCodeUnits) {
    const auto& map = *MGLObject::m_mapNewObjectFunc;
    for (uint32_t i = 1; i < map.GetLength(); ++i) {
        EXPECT_LT(map.GetAt(i - 1)->m_strName.Compare(map.GetAt(i)->m_strName), 0);
    }
}

namespace {

// Names objects by a table of two entries.
class TableMapper : public MGLObjectSavingMapper {
public:
    MGLObject* m_pKnown = nullptr;
    SSystem::SString GetObjectName(SSystem::SObject* p) override {
        // The null check matters while m_pKnown is still null: without it a null object would
        // match and be given the name. Objects that don't match get an empty string.
        return p != nullptr && p == m_pKnown ? SSystem::SString(u"known") : SSystem::SString();
    }
    VSLObject* GetObjectByName(const SSystem::SString& str) override {
        return str == u"known" ? m_pKnown : nullptr;
    }
};

// Installs a mapper for one test and restores the thread's previous one.
struct MapperScope {
    // SetCurrent hands back the mapper it replaces, and the destructor puts that one back. Nested
    // scopes must therefore end in reverse order, as block scoping ensures.
    MGLObjectSavingMapper* m_pPrevious;
    explicit MapperScope(MGLObjectSavingMapper* p)
        : m_pPrevious(MGLObjectSavingMapper::SetCurrent(p)) {}
    ~MapperScope() { MGLObjectSavingMapper::SetCurrent(m_pPrevious); }
};

}  // namespace

TEST(ObjectSavingMapper, CurrentMapperIsTheThreadsEntry) {
    // A thread without a table, and a table without the key.
    MGLObjectSavingMapper* pOnThread = reinterpret_cast<MGLObjectSavingMapper*>(1);
    bool bOtherKey = true;
    // A fresh thread is needed because this one may already have a table left by an earlier test.
    // Setting an unrelated key then creates a table that lacks the mapper's entry. The join comes
    // before either result is looked at.
    std::thread([&] {
        pOnThread = MGLObjectSavingMapper::GetCurrent();
        SSystem::SThread::SetLocalStorage(u"SomethingElse", nullptr);
        bOtherKey = MGLObjectSavingMapper::GetCurrent() == nullptr;
    }).join();
    EXPECT_EQ(pOnThread, nullptr);
    EXPECT_TRUE(bOtherKey);

    TableMapper mapper;
    {
        // The inner block ends the scope, so the stack mapper is no longer current when the next
        // step begins.
        MapperScope scope(&mapper);
        EXPECT_EQ(MGLObjectSavingMapper::GetCurrent(), &mapper);
    }
    // An entry that is not a mapper reads as none.
    sprite_test::FixedBody notMapper;
    // Installing null records the previous mapper; the entry is then overwritten directly. Being
    // declared after notMapper, the scope is destroyed first and replaces the pointer before that
    // object goes away.
    MapperScope scope(nullptr);
    SSystem::SThread::SetLocalStorage(u"MGLObjectSavingMapper",
                                      static_cast<VSLObject*>(&notMapper));
    EXPECT_EQ(MGLObjectSavingMapper::GetCurrent(), nullptr);
}

TEST(ObjectSavingMapper, ReferencesGoThroughTheMapper) {
    sprite_test::FixedBody known, unknown;
    TableMapper mapper;
    mapper.m_pKnown = &known;
    MapperScope scope(&mapper);

    MemoryFile file;
    EXPECT_EQ(MGLObjectSavingMapper::WriteObjectReference(&file, &known), 0);
    EXPECT_EQ(MGLObjectSavingMapper::WriteObjectReference(&file, nullptr), 0);
    // An object without a name writes the same zero count as a null reference; just the result 1
    // tells the two apart. The file thus holds 14 bytes for "known" and two empty counts, 22 in
    // all.
    EXPECT_EQ(MGLObjectSavingMapper::WriteObjectReference(&file, &unknown), 1);
    std::vector<uint8_t> expected = NameBytes("known");
    Append(expected, Le32(0));
    Append(expected, Le32(0));
    EXPECT_EQ(file.m_bytes, expected);

    file.m_nPos = 0;
    EXPECT_EQ(MGLObjectSavingMapper::ReadObjectReference(&file), &known);
    EXPECT_EQ(MGLObjectSavingMapper::ReadObjectReference(&file), nullptr);
    // Two of the three references have been read, so the last count remains.
    EXPECT_EQ(file.m_nPos, expected.size() - 4);
    // A well-formed name the mapper doesn't know also reads as null.
    MemoryFile other(NameBytes("other"));
    EXPECT_EQ(MGLObjectSavingMapper::ReadObjectReference(&other), nullptr);
}

TEST_F(ObjectRecord, EveryClassOfTheLibraryIsRegistered) {
    uint32_t nCount = 0;
    const VSLRuntimeClass* const* ppClasses = MirelGL::mglLinkSpriteClasses(&nCount);
    ASSERT_GE(nCount, 8u);
    for (uint32_t i = 0; i < nCount; ++i) {
        const VSLRuntimeClass* pClass = ppClasses[i];
        SCOPED_TRACE(pClass->m_pszClassName);
        EXPECT_NE(pClass->m_pfnCreateObject, nullptr);
        VSLObject* p = MGLObject::CreateObject(SSystem::SString(pClass->m_pszClassName).GetText());
        ASSERT_NE(p, nullptr);
        // Compares the address of the runtime class, not its name, so a creator registered under
        // the wrong name would show up here.
        EXPECT_EQ(p->GetRuntimeClass(), pClass);
        delete p;
    }
}

// The sprite library's names among those registered at start-up: each
// makes an object of its own class.
TEST_F(ObjectRecord, TheLibrarysRegisteredNamesCreateTheirClasses) {
    // Nested classes are registered under their full path, so MGLSprite::Action and
    // MGLSpriteAction are two separate entries.
    const char* const names[] = {
        "MirelGL::MGLObject",
        "MirelGL::MGLResourceManager",
        "MirelGL::MGLSkinManager",
        "MirelGL::MGLSprite",
        "MirelGL::MGLSprite::Action",
        "MirelGL::MGLSprite::Buffer",
        "MirelGL::MGLSprite::Imager",
        "MirelGL::MGLSpriteAction",
        "MirelGL::MGLSpriteAnimator",
        "MirelGL::MGLSpriteButton",
        "MirelGL::MGLSpriteDrawer",
        "MirelGL::MGLSpriteEdit",
        "MirelGL::MGLSpriteEditColumn",
        "MirelGL::MGLSpriteFilter",
        "MirelGL::MGLSpriteFilterBlendAlpha",
        "MirelGL::MGLSpriteFilterMeshWarp",
        "MirelGL::MGLSpriteFilterMeshWarp::Effector",
        "MirelGL::MGLSpriteFilterShadingOff",
        "MirelGL::MGLSpriteFilterTone",
        "MirelGL::MGLSpriteFilterTransparencyDrawer",
        "MirelGL::MGLSpriteFormed",
        "MirelGL::MGLSpriteFrame",
        "MirelGL::MGLSpriteKeyListener",
        "MirelGL::MGLSpriteMeshHighlight",
        "MirelGL::MGLSpriteMessage",
        "MirelGL::MGLSpriteMouseListener",
        "MirelGL::MGLSpriteMouseScroller",
        "MirelGL::MGLSpriteMouseScrollerListener",
        "MirelGL::MGLSpriteMouseStateListener",
        "MirelGL::MGLSpriteMovie",
        "MirelGL::MGLSpriteMultiView",
        "MirelGL::MGLSpriteMultiView::SecondaryBuffer",
        "MirelGL::MGLSpriteProgressBar",
        "MirelGL::MGLSpriteRectangle",
        "MirelGL::MGLSpriteRectangle::MGLRectDrawer",
        "MirelGL::MGLSpriteScrollBar",
        "MirelGL::MGLSpriteText",
        "MirelGL::MGLSpriteTimer",
        "MirelGL::MGLSpriteWaveHighlight",
        "MirelGL::MGLSpriteWaveHighlight::Effector",
        "MirelGL::MGLSpriteWaveHighlight::WaveEffector",
        "MirelGL::MGLSpriteWindowKeyInterface",
        "MirelGL::MGLSpriteWindowMouseInterface",
        "MirelGL::MGLSpriteWindowPaintInterface",
        "MirelGL::MGLVirtualInput",
        "MirelGL::MGLVirtualInput::PollingTimer",
        "MirelGL::MGLWindowSprite",
        "MirelGL::UI::MGLJoyStick",
        "MirelGL::UI::MGLPostureSensor",
        "MirelGL::UI::MGLVibrator",
    };
    for (const char* pszName : names) {
        SCOPED_TRACE(pszName);
        // Kept in a variable so that the text passed to CreateObject belongs to a string that
        // outlives the call.
        const SSystem::SString name(pszName);
        VSLObject* p = MGLObject::CreateObject(name.GetText());
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->GetClassName(), pszName);
        delete p;
    }
}

TEST_F(ObjectRecord, NamesBeyondAsciiAreWrittenAsUtf16) {
    sprite_test::WideName object;
    MemoryFile file;
    ASSERT_EQ(MGLObject::WriteObject(&object, &file), 0);
    std::vector<uint8_t> expected = NameBytes("SpriteTest::Caf");
    // NameBytes counted the 15 ASCII characters; the accented letter appended below is one more
    // unit, 0x00E9, so the low byte of the count becomes 16.
    expected[0] = 16;
    Append(expected, {0xE9, 0});
    Append(expected, Le32(0));
    EXPECT_EQ(file.m_bytes, expected);
    file.m_nPos = 0;
    MGLObject* pRead = MGLObject::ReadObject(&file);
    ASSERT_NE(pRead, nullptr);
    EXPECT_EQ(pRead->GetRuntimeClass(), &sprite_test::WideName::m_RuntimeClass);
    delete pRead;
}

namespace {
// A file that says it cannot seek (everything else as a memory file).
class UnseekableFile : public MemoryFile {
public:
    using MemoryFile::MemoryFile;
    // Seek itself is left as it is, the reverse of ForwardOnlyFile, which stubs Seek and doesn't
    // touch this answer.
    bool IsSeekable() override { return false; }
};
}  // namespace

// A record read right after a record of the same class (which a thread
// reads with its length in one piece) ends, fails or is skipped exactly as
// any record does, on files that can seek and files that cannot.
TEST_F(ObjectRecord, ARecordAfterOneOfTheSameClassReadsLikeAnyOther) {
    const std::vector<uint8_t> fixed = NameBytes("SpriteTest::FixedBody");
    // an unregistered name of the same length
    const std::vector<uint8_t> lookalike = NameBytes("SpriteTest::FixedBodx");
    // With equal lengths the counts match as well, and the last letter alone tells the two names
    // apart. A reader that compared less than the whole name would take one class for the other.
    ASSERT_EQ(lookalike.size(), fixed.size());
    auto with = [](std::vector<uint8_t> v, const std::vector<uint8_t>& tail) {
        Append(v, tail);
        return v;
    };
    const std::vector<uint8_t> body = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // False covers failed reads and the null record alike; the position separates them.
        bool bObject;
        size_t nPosAfter;
    };
    // Offsets are relative to the second record. FixedBody takes six bytes when the length is
    // unknown, ending at 4 + 6 = 10 after the name, yet with a length of 3 the stream must end at
    // 4 + 3 = 7, the end of the record. The null record stops after its count although a complete
    // name follows.
    const Case cases[] = {
        {"the same class", with(fixed, with(Le32(10), body)), true, fixed.size() + 14},
        {"a longer body", with(fixed, with(Le32(3), body)), true, fixed.size() + 7},
        {"unknown length", with(fixed, with(Le32(0x80000000u), body)), true, fixed.size() + 10},
        {"negative length", with(fixed, with(Le32(0xFFFFFFF6u), body)), false, fixed.size() + 4},
        {"an unknown class", with(lookalike, with(Le32(2), body)), false, lookalike.size()},
        {"a null object", with(Le32(0), fixed), false, 4},
        {"length cut short", with(fixed, {10, 0}), false, fixed.size() + 2},
        {"name cut short", std::vector<uint8_t>(fixed.begin(), fixed.end() - 3), false,
         fixed.size() - 3},
        {"another class", with(NameBytes("SpriteTest::FailingLoad"), with(Le32(4), body)), false,
         NameBytes("SpriteTest::FailingLoad").size() + 5},
    };
    sprite_test::FixedBody first;
    for (bool bSeekable : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (bSeekable ? "" : ", cannot seek"));
            MemoryFile written;
            ASSERT_EQ(MGLObject::WriteObject(&first, &written), 0);
            const size_t nFirst = written.m_bytes.size();
            std::vector<uint8_t> bytes = with(written.m_bytes, c.bytes);
            std::unique_ptr<MemoryFile> pFile(bSeekable ? new MemoryFile(bytes)
                                                        : new UnseekableFile(bytes));
            MGLObject* pFirst = MGLObject::ReadObject(pFile.get());
            ASSERT_NE(pFirst, nullptr);
            delete pFirst;
            // The first record must end exactly at its own end, or the offsets checked for the
            // second one would mean nothing.
            ASSERT_EQ(pFile->m_nPos, nFirst);
            MGLObject* pRead = MGLObject::ReadObject(pFile.get());
            EXPECT_EQ(pRead != nullptr, c.bObject);
            if (pRead != nullptr) {
                EXPECT_NE(vslDynamicCast<sprite_test::FixedBody>(pRead), nullptr);
            }
            delete pRead;
            EXPECT_EQ(pFile->m_nPos, nFirst + c.nPosAfter);
        }
    }
    // The unknown class's length is still there to read.
    MemoryFile written;
    ASSERT_EQ(MGLObject::WriteObject(&first, &written), 0);
    MemoryFile file(with(written.m_bytes, with(lookalike, Le32(2))));
    // This first read matters just for what it leaves behind: the class of the previous record is
    // FixedBody when the lookalike arrives.
    delete MGLObject::ReadObject(&file);
    EXPECT_EQ(MGLObject::ReadObject(&file), nullptr);
    uint8_t ab[4];
    ASSERT_EQ(file.Read(ab, 4), 4u);
    EXPECT_EQ(ReadLe32(std::vector<uint8_t>(ab, ab + 4), 0), 2u);
}

// A class registered again between two records of its name makes the second
// record with the new creator.
TEST_F(ObjectRecord, ARecordAfterARegistrationUsesTheNewCreator) {
    // Registered here again so that the test doesn't depend on others having run. SecondCreator
    // makes a FixedBody, hence the ten-byte body.
    MGLObject::RegisterNewObjectFunc("SpriteTest::Twice", &SecondCreator);
    std::vector<uint8_t> record = NameBytes("SpriteTest::Twice");
    Append(record, Le32(10));
    Append(record, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    std::vector<uint8_t> bytes = record;
    Append(bytes, record);
    MemoryFile file(bytes);
    MGLObject* pRead = MGLObject::ReadObject(&file);
    EXPECT_NE(pRead, nullptr);
    delete pRead;
    // The counters are shared with the factory test, so the call is measured as a difference.
    const int nFirstCalls = g_nCreatorCalls[0];
    MGLObject::RegisterNewObjectFunc("SpriteTest::Twice", &FirstCreator);
    EXPECT_EQ(MGLObject::ReadObject(&file), nullptr);  // the new creator makes nothing
    EXPECT_EQ(g_nCreatorCalls[0], nFirstCalls + 1);
    // Leaves the name with the creator that makes an object, as the factory test does.
    MGLObject::RegisterNewObjectFunc("SpriteTest::Twice", &SecondCreator);
}
