/*
 * Builds module files in memory with ModuleWriter, loads them through ExecutableModule::ReadModule
 * and checks the result code, the tables and the patched code image. A load gives 0 for success
 * and 1 for failure. The later tests depend on the order load, Relocate, LinkImports: loading
 * fills the tables, Relocate writes the module's index into segment handles and turns local class
 * and native indices into those of the VM's tables, and LinkImports stores what it finds in the
 * other modules. CodeU32 reads patched words back by byte offset, so an expectation can be matched
 * to the offset given to the writer.
 */
#include "common/vm/vcs_module.h"

#include <gtest/gtest.h>

#include "common/vm/module_writer.h"
#include "common/vm/vm_test_support.h"

using namespace VCSMirel2;
using VmTest::MemoryFile;
using VmTest::ModuleWriter;

namespace {

// The file object lives only until ReadModule returns, so the checks that follow run on what the
// module holds by itself.
int Load(ExecutableModule& module, const std::vector<uint8_t>& bytes) {
    MemoryFile file(bytes);
    return module.ReadModule(file.Get());
}

uint32_t CodeU32(const ExecutableModule& module, uint32_t nOffset) {
    return VmTest::GetU32(module.GetCodeImage()->GetData() + nOffset);
}

// Each pair is a byte offset and a 32-bit value, copied in host byte order over zero bytes. The
// offset is not checked here: at + 4 must not exceed nSize.
std::vector<uint8_t> CodeWith(std::initializer_list<std::pair<uint32_t, uint32_t>> words,
                              size_t nSize = 64) {
    std::vector<uint8_t> code(nSize, 0);
    for (auto [at, value] : words) {
        std::memcpy(&code[at], &value, 4);
    }
    return code;
}

}  // namespace

TEST(VmModule, EmptyAndInvalidFiles) {
    ExecutableModule module;
    ModuleWriter writer;
    // A file without records is still a valid module: it loads, and the header keeps its defaults.
    EXPECT_EQ(Load(module, writer.Build()), 0);
    EXPECT_EQ(module.GetCodeImage()->GetSize(), 0u);
    EXPECT_EQ(module.GetHeader().m_nMainFunction, 0xFFFFFFFFu);
    EXPECT_EQ(module.GetHeader().m_nInitialStackSize, 4096u);
    EXPECT_EQ(module.GetModuleIndex(), -1);
    EXPECT_EQ(Load(module, std::vector<uint8_t>(100, 7)), 1);
    EXPECT_EQ(Load(module, {}), 1);
}

TEST(VmModule, HeaderOfAnyLength) {
    struct Case {
        size_t nBody;
        uint32_t nMain;
    };
    // The full body has 40 bytes: 16 reserved, then words at 16, 20, 24, 28, 32 and 36. A length
    // of 24 ends after the heap size, so the three entry points keep 0xFFFFFFFF; 36 ends after the
    // third entry; 40 adds a word that must be ignored; 0 leaves every checked field at its
    // default.
    for (Case c : {Case{24, 0xFFFFFFFFu}, Case{36, 0x10}, Case{40, 0x10}, Case{0, 0xFFFFFFFFu}}) {
        ModuleWriter::Bytes body(16, 0xCD);
        ModuleWriter::U32(body, 1234);
        ModuleWriter::U32(body, 5678);
        ModuleWriter::U32(body, 0x10);
        ModuleWriter::U32(body, 0x20);
        ModuleWriter::U32(body, 0x30);
        ModuleWriter::U32(body, 0x99);
        body.resize(c.nBody);
        ModuleWriter writer;
        writer.Add("header", body);
        ExecutableModule module;
        ASSERT_EQ(Load(module, writer.Build()), 0) << c.nBody;
        const auto& h = module.GetHeader();
        EXPECT_EQ(h.m_nMainFunction, c.nMain) << c.nBody;
        if (c.nBody >= 24) {
            EXPECT_EQ(h.m_reserved[0], 0xCD);
            EXPECT_EQ(h.m_nInitialStackSize, 1234u);
            EXPECT_EQ(h.m_nHeapSize, 5678u);
        } else {
            EXPECT_EQ(h.m_nHeapSize, 4096u);
        }
        if (c.nBody >= 36) {
            EXPECT_EQ(h.m_nStaticInitializer, 0x20u);
            EXPECT_EQ(h.m_nThirdEntry, 0x30u);
        } else {
            EXPECT_EQ(h.m_nStaticInitializer, 0xFFFFFFFFu);
            EXPECT_EQ(h.m_nThirdEntry, 0xFFFFFFFFu);
        }
    }
}

TEST(VmModule, ReadsEveryTable) {
    ModuleWriter writer;
    writer.Header(8192, 16384, 4, 8);
    // A tag the reader does not know must be skipped without failing the load or losing the
    // records behind it.
    writer.Add("unknown", {1, 2, 3});
    writer.Add("image", CodeWith({}, 48));
    writer.Add("imgglobl", {1, 2, 3, 4});
    writer.Add("imgconst", {5});
    writer.Add("imgshare", {});
    ModuleWriter::Bytes classes;
    ModuleWriter::StrList(classes, {u"SSystem::Buffer", u"Game::Thing", u"SSystem::Buffer"});
    writer.Add("classinf", classes);
    ModuleWriter::Bytes init;
    // The record holds two arrays in a row, the init functions and then the term functions;
    // swapping them would give lengths 1 and 2 instead of 2 and 1.
    ModuleWriter::Array(init, {0, 16});
    ModuleWriter::Array(init, {32});
    writer.Add("initnfnc", init);
    ModuleWriter::Bytes blocks;
    ModuleWriter::U32(blocks, 0x54414721);
    ModuleWriter::U32(blocks, 3);
    blocks.insert(blocks.end(), {9, 8, 7});
    ModuleWriter::U32(blocks, 0x22);  // a second block cut inside its size
    blocks.push_back(1);
    writer.Function(u"main", 0x20, 0, 16, blocks);
    writer.Function(u"helper", 0, 16, 16);
    writer.Function(u"main", 0, 4, 4);  // met twice: replaces
    writer.Symbol(u"g_value", 8, 0x04000000u);
    writer.Natives({u"Window_Create", u"Window_Close"}, {20});
    writer.Natives({u"File_Open"}, {});
    ExecutableModule module;
    ASSERT_EQ(Load(module, writer.Build()), 0);

    EXPECT_EQ(module.GetHeader().m_nInitialStackSize, 8192u);
    EXPECT_EQ(module.GetHeader().m_nMainFunction, 4u);
    EXPECT_EQ(module.GetCodeImage()->GetSize(), 48u);
    EXPECT_EQ(module.GetGlobalImage()->GetSize(), 4u);
    EXPECT_EQ(module.GetConstImage()->GetData()[0], 5);
    EXPECT_EQ(module.GetSharedImage()->GetSize(), 0u);
    EXPECT_EQ(module.GetClassNames().GetCount(), 3u);  // duplicates kept
    EXPECT_EQ(*module.GetClassNames().GetName(1), u"Game::Thing");
    ASSERT_EQ(module.GetInitFunctions().GetLength(), 2u);
    EXPECT_EQ(module.GetInitFunctions()[1], 16u);
    ASSERT_EQ(module.GetTermFunctions().GetLength(), 1u);
    EXPECT_EQ(module.GetFunctions().GetLength(), 2u);
    const auto* pMain = module.FindFunction(u"main");
    ASSERT_NE(pMain, nullptr);
    EXPECT_EQ(pMain->m_nCodeOffset, 4u);
    // The first "main" carried a complete block of three bytes. A count of zero shows that the
    // later record replaces the blocks too, not just the offset.
    EXPECT_EQ(pMain->GetBlockCount(), 0u);
    const auto* pSymbol = module.FindSymbol(u"g_value");
    ASSERT_NE(pSymbol, nullptr);
    EXPECT_EQ(pSymbol->m_nOffset, 8u);
    EXPECT_EQ(pSymbol->m_hSegment, 0x04000000u);
    // Names accumulate over "nakedfnc" records; an empty offset array keeps
    // the earlier offsets.
    EXPECT_EQ(module.GetNativeNames().GetCount(), 3u);
    ASSERT_EQ(module.GetNativeReferences().GetLength(), 1u);
    EXPECT_EQ(module.GetNativeReferences()[0], 20u);
}

TEST(VmModule, FunctionBlocksUpToTheFirstCutOne) {
    ModuleWriter::Bytes blocks;
    ModuleWriter::U32(blocks, 7);
    ModuleWriter::U32(blocks, 2);
    blocks.insert(blocks.end(), {0xAA, 0xBB});
    ModuleWriter::U32(blocks, 8);
    ModuleWriter::U32(blocks, 0);
    ModuleWriter::U32(blocks, 9);  // tag without its size
    ModuleWriter writer;
    writer.Function(u"f", 0, 0, -1, blocks);
    ExecutableModule module;
    ASSERT_EQ(Load(module, writer.Build()), 0);
    const auto* p = module.FindFunction(u"f");
    ASSERT_NE(p, nullptr);
    // The blocks take 10 and 8 bytes of the 22 present, and the last 4 hold a tag alone. The extra
    // length still covers all 22, while only the two complete blocks are counted.
    EXPECT_EQ(p->m_nExtraLength, blocks.size());
    ASSERT_EQ(p->GetBlockCount(), 2u);
    uint32_t nTag, nSize;
    const uint8_t* pData;
    ASSERT_TRUE(p->GetBlock(0, nTag, pData, nSize));
    EXPECT_EQ(nTag, 7u);
    EXPECT_EQ(nSize, 2u);
    EXPECT_EQ(pData[1], 0xBB);
    ASSERT_TRUE(p->GetBlock(1, nTag, pData, nSize));
    EXPECT_EQ(nTag, 8u);
    EXPECT_EQ(nSize, 0u);
}

TEST(VmModule, ShortRecordsFailAndKeepWhatWasRead) {
    ModuleWriter writer;
    ModuleWriter::Bytes classes;
    ModuleWriter::StrList(classes, {u"A"});
    writer.Add("classinf", classes);
    ModuleWriter::Bytes cut;
    ModuleWriter::U32(cut, 2);
    ModuleWriter::Str(cut, u"B");
    writer.Add("classinf", cut);  // claims two names, holds one
    ExecutableModule module;
    EXPECT_EQ(Load(module, writer.Build()), 1);
    // The failing record adds nothing, not even the "B" it does hold; only "A" from the record
    // before it remains.
    EXPECT_EQ(module.GetClassNames().GetCount(), 1u);

    // Counts far beyond the bytes present fail at once.
    for (const char* pszTag : {"classinf", "funcinfo", "symblinf", "refclass", "initnfnc"}) {
        ModuleWriter w;
        ModuleWriter::Bytes body;
        ModuleWriter::U32(body, 0x7FFFFFFF);
        w.Add(pszTag, body);
        ExecutableModule m;
        EXPECT_EQ(Load(m, w.Build()), 1) << pszTag;
    }
    ModuleWriter w;
    ModuleWriter::Bytes body;
    ModuleWriter::U32(body, 1);
    body.resize(body.size() + 16, 0);
    ModuleWriter::U32(body, 0x7FFFFFFF);  // a name longer than the record
    w.Add("funcinfo", body);
    ExecutableModule m;
    EXPECT_EQ(Load(m, w.Build()), 1);
}

TEST(VmModule, PlacesOutsideTheCodeImageFailTheLoad) {
    struct Case {
        const char* pWhat;
        uint32_t nSelf;
        uint32_t nClass;
        uint32_t nImport;
        int nResult;
    };
    // The image has 64 bytes. A self reference or import covers 8 bytes from its offset, so 56
    // fits (56 + 8 = 64) while 57 and 60 do not; a class index covers 4, so 60 fits and 61 does
    // not. In 32 bits 0xFFFFFFF8 + 8 wraps to 0, so a bounds check by plain addition would let the
    // last case pass.
    for (Case c :
         {Case{"inside", 56, 60, 56, 0}, Case{"self reference at the end", 57, 0, 0, 1},
          Case{"class index at the end", 0, 61, 0, 1}, Case{"import at the end", 0, 0, 60, 1},
          Case{"far away", 0xFFFFFFF8u, 0, 0, 1}}) {
        ModuleWriter writer;
        writer.Add("image", CodeWith({}, 64));
        ModuleWriter::Bytes refs;
        ModuleWriter::Array(refs, {c.nClass});
        writer.Add("refclass", refs);
        writer.Link(0x8, {{c.nSelf}, {}, {}, {}}, {{}, {}, {}, {{u"imported", {c.nImport}}}});
        ExecutableModule module;
        EXPECT_EQ(Load(module, writer.Build()), c.nResult) << c.pWhat;
    }
}

TEST(VmModule, RelocateAtIndex3) {
    ModuleWriter writer;
    // Self references name the start of an 8-byte place whose handle is the second word: offsets
    // 0, 8 and 24 change the words at 4, 12 and 28. The word at 28 starts as 0x05FFFFFF to show
    // that the low 24 bits are replaced by the index, not added to it.
    writer.Add(
        "image",
        CodeWith(
            {{4, 0x04000000u}, {12, 0x01000000u}, {16, 1}, {20, 7}, {24, 0}, {28, 0x05FFFFFFu}}));
    ModuleWriter::Bytes classes;
    ModuleWriter::StrList(classes, {u"Known", u"Fresh"});
    writer.Add("classinf", classes);
    ModuleWriter::Bytes refs;
    ModuleWriter::Array(refs, {16, 20});
    writer.Add("refclass", refs);
    writer.Natives({u"native_a"}, {24});
    writer.Link(0x8, {{0}, {8}, {}, {24}}, {{}, {}, {}, {}});
    writer.Symbol(u"s1", 0, 0x04000000u);
    writer.Symbol(u"s2", 4, 0x05000000u);
    ExecutableModule module;
    ASSERT_EQ(Load(module, writer.Build()), 0);

    // Both VM tables start filled so that local and VM indices differ: "Known" is 0 in the module
    // and 1 here, and the module's native 0 is appended behind "x" and "y" as 2.
    NameTable vmClasses;
    vmClasses.Add(u"Other");
    vmClasses.Add(u"Known");
    NameTable vmNatives;
    vmNatives.Add(u"x");
    vmNatives.Add(u"y");
    EXPECT_EQ(module.Relocate(3, vmClasses, vmNatives), 2u);
    EXPECT_EQ(module.GetModuleIndex(), 3);
    EXPECT_EQ(CodeU32(module, 4), 0x04000003u);
    EXPECT_EQ(CodeU32(module, 12), 0x01000003u);
    EXPECT_EQ(CodeU32(module, 28), 0x05000003u);  // list D, offset 24
    // Local class 1 ("Fresh") is appended to the VM's table as 2; an index
    // beyond the module's names stays.
    EXPECT_EQ(vmClasses.Find(u"Fresh"), 2);
    EXPECT_EQ(CodeU32(module, 16), 2u);
    EXPECT_EQ(CodeU32(module, 20), 7u);
    EXPECT_EQ(CodeU32(module, 24), 2u);  // native 0 -> VM native 2
    // Symbol handles are relocated like those in the code: the top byte stays and the index fills
    // the rest.
    EXPECT_EQ(module.FindSymbol(u"s1")->m_hSegment, 0x04000003u);
    EXPECT_EQ(module.FindSymbol(u"s2")->m_hSegment, 0x05000003u);
}

TEST(VmModule, LinkImportsAgainstTheModuleList) {
    ModuleWriter first;
    first.Function(u"shared_fn", 0, 0x40, 8);
    first.Symbol(u"g_table", 0x10, 0x04000000u);
    ModuleWriter second;
    second.Function(u"shared_fn", 0, 0x80, 8);
    second.Function(u"only_second", 0, 0x90, 8);
    ModuleWriter user;
    user.Add("image", CodeWith({}, 64));
    user.Link(0x8, {{}, {}, {}, {}},
              {{{u"g_table", {0, 32}}},
               {{u"g_missing", {8}}},
               {},
               {{u"shared_fn", {16}}, {u"only_second", {24}}, {u"nowhere", {40}}}});
    ExecutableModule a, b, c;
    ASSERT_EQ(Load(a, first.Build()), 0);
    ASSERT_EQ(Load(b, second.Build()), 0);
    ASSERT_EQ(Load(c, user.Build()), 0);
    NameTable classes, natives;
    // Relocation comes first because linking copies handles that already carry the exporting
    // module's index, such as 0x01000002 for a function in module 2.
    a.Relocate(0, classes, natives);
    b.Relocate(2, classes, natives);
    c.Relocate(3, classes, natives);
    // The list may have empty slots, and it includes the importing module itself.
    ExecutableModule* modules[] = {&a, nullptr, &b, &c};
    // The result counts imports left unresolved, here "g_missing" and "nowhere". It counts names,
    // not places: with no modules it is 5, although "g_table" has two places.
    EXPECT_EQ(c.LinkImports(modules, 4), 2u);
    // An import place receives two words, the offset and then the segment handle: 0x40 at 16 and
    // 0x01000000 at 20.
    EXPECT_EQ(CodeU32(c, 16), 0x40u);  // the earlier module wins
    EXPECT_EQ(CodeU32(c, 20), 0x01000000u);
    EXPECT_EQ(CodeU32(c, 24), 0x90u);
    EXPECT_EQ(CodeU32(c, 28), 0x01000002u);
    EXPECT_EQ(CodeU32(c, 0), 0x10u);
    EXPECT_EQ(CodeU32(c, 4), 0x04000000u);
    EXPECT_EQ(CodeU32(c, 32), 0x10u);
    EXPECT_EQ(CodeU32(c, 8), 0u);  // missing: the file's bytes stay
    EXPECT_EQ(c.LinkImports(nullptr, 0), 5u);
}

TEST(VmModule, FindFunctionAtAndClear) {
    ModuleWriter writer;
    writer.Function(u"b", 0, 10, 10);
    writer.Function(u"a", 0, 15, 10);
    writer.Function(u"unknown_size", 0, 0, -1);
    ExecutableModule module;
    ASSERT_EQ(Load(module, writer.Build()), 0);
    const ExecutableModule::FUNCTION_INFO* pInfo = nullptr;
    struct Case {
        uint32_t nOffset;
        const char16_t* pName;
    };
    // The ranges are b = [10, 20) and a = [15, 25), end excluded. At 16 both match and the later
    // start wins. Offset 9 finds nothing although "unknown_size" starts at 0, because a size of -1
    // covers no offset.
    for (Case c :
         {Case{9, nullptr}, Case{10, u"b"}, Case{16, u"a"}, Case{24, u"a"}, Case{25, nullptr}}) {
        const char16_t* p = module.FindFunctionAt(c.nOffset, &pInfo);
        if (c.pName == nullptr) {
            EXPECT_EQ(p, nullptr) << c.nOffset;
            // A miss also resets the output pointer; at 25 it still held the record found for 24.
            EXPECT_EQ(pInfo, nullptr);
        } else {
            ASSERT_NE(p, nullptr) << c.nOffset;
            EXPECT_EQ(SSystem::SString(p), c.pName);
            EXPECT_EQ(pInfo, module.FindFunction(c.pName));
        }
    }
    module.SetModuleIndex(5);
    // Clear drops the tables but leaves the module index, which is set apart from the file's
    // contents.
    module.Clear();
    EXPECT_EQ(module.GetFunctions().GetLength(), 0u);
    EXPECT_EQ(module.GetModuleIndex(), 5);
    EXPECT_EQ(module.CompileNative(0, 0), 1);  // no compiler registered
}
