/*
 * Tests the texts for result codes, the hexadecimal memory dump and the report on unhandled
 * faults. Dumps are collected in a memory file and compared line by line. Reporter tests fill a
 * Fault by hand, pass it to vslReportUnhandledException and let Script answer the boxes and the
 * save dialog. The library counts repeated faults across calls by thread and place, so tests of
 * the counted faults use thread ids of their own. The last tests raise real faults in child
 * processes and look at the signal, the output and the log.
 */
#include "common/base/vsl_result.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/vsl_library.h"
#include "platform/core/debug_output.h"
#include "platform/ui/message_box.h"
#include "platform/core/page_memory.h"
#include "platform/ui/save_file_dialog.h"

namespace {

// Same text as the array below, but made by the macro. The pair shows that a text is recognised by
// its address and not by its content.
VSL_RESULT_TEXT(kTestMessage, "テスト用のメッセージです。");
const char kPlainText[] = "テスト用のメッセージです。";

// Sixteen upper-case digits with leading zeros, the form in which dump lines show an address.
std::string Hex64(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%016" PRIX64, value);
    return text;
}

// Collects a dump in a memory file of the base library.
struct MemoryOutput : EMemoryFile {
    MemoryOutput() { Create(0); }
    std::string Text() {
        // Uses the length of the file, as nothing here promises a terminator behind the buffer.
        return std::string(reinterpret_cast<const char*>(GetBuffer()), GetLength());
    }
};

// Splits at CR LF pairs. A pair at the very end adds no further entry: "a\r\n\r\n" gives "a" and
// one empty line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// A scripted message box and save dialog.
struct Script {
    Script() {
        previousBox = Platform::SetMessageBoxHandler(&Box, this, &previousBoxContext);
        previousSave = Platform::SetSaveFileDialogHandler(&Save, this, &previousSaveContext);
    }
    ~Script() {
        Platform::SetMessageBoxHandler(previousBox, previousBoxContext);
        Platform::SetSaveFileDialogHandler(previousSave, previousSaveContext);
    }
    static int Box(void* context, const char* text, const char* caption, uint32_t type) {
        auto* self = static_cast<Script*>(context);
        self->texts.push_back(text);
        self->captions.push_back(caption);
        self->types.push_back(type);
        size_t i = self->texts.size() - 1;
        // Answers are used up in order, one for each box. Once they run out the reply is No, so an
        // unexpected extra box does not stop a test; the recorded texts reveal it.
        return i < self->answers.size() ? self->answers[i] : Platform::kIdNo;
    }
    static bool Save(void* context, const Platform::SaveFileDialogRequest& request, char* path,
                     size_t size) {
        auto* self = static_cast<Script*>(context);
        self->saveTitle = request.title;
        self->saveFilter = std::string(request.filterName) + "|" + request.filterPattern;
        self->saveExtension = request.defaultExtension;
        self->saveOptions = request.options;
        // An empty path plays a user who cancels the dialog.
        if (self->savePath.empty()) {
            return false;
        }
        std::snprintf(path, size, "%s", self->savePath.c_str());
        return true;
    }
    std::vector<int> answers;
    std::vector<std::string> texts, captions;
    std::vector<uint32_t> types;
    std::string savePath, saveTitle, saveFilter, saveExtension;
    uint32_t saveOptions = 0;
    Platform::MessageBoxHandler previousBox;
    void* previousBoxContext = nullptr;
    Platform::SaveFileDialogHandler previousSave;
    void* previousSaveContext = nullptr;
};

struct TempDir {
    TempDir() {
        // The clock count in the name keeps the folders of different runs apart.
        path = std::filesystem::temp_directory_path() /
               ("qgx-result-test-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

std::string ReadFile(const std::filesystem::path& path) {
    // Binary mode keeps the CR LF line ends as they were written, since the tests compare them.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fault record as the platform layer would hand it over.
struct Fault {
    // Points rip at the object's own code_bytes, so that a code dump finds readable bytes. The
    // pointers refer to members of this same object, so a Fault must not be copied or moved.
    explicit Fault(uint32_t code, uint32_t thread = 1234) {
        record.code = code;
        record.threadId = thread;
        context.cs = 0x33;
        context.ss = 0x2B;
        context.rip = reinterpret_cast<uint64_t>(code_bytes);
        record.address = context.rip;
        pointers = {&record, &context};
    }
    int Report() { return vslReportUnhandledException(&pointers); }
    Platform::ExceptionRecord record{};
    Platform::FaultContext context{};
    Platform::ExceptionPointers pointers{};
    // Byte 1 is the 0xCC the breakpoint test aims at. Its neighbours differ, so the same array
    // also serves for the case where rip points at something else.
    unsigned char code_bytes[4] = {0x90, 0xCC, 0x90, 0x90};
};

const char kCaption[] = "◆　例外エラー情報　◆";

}  // namespace

// ---- result texts --------------------------------------------------------------

TEST(VslResult, FixedCodesHaveTheirTexts) {
    // Outside -1 to 6 small codes fall back to one unknown text. 7 is the first value past the
    // list, and INTPTR_MIN checks the far negative end.
    struct Case {
        VSLRESULT code;
        const char* text;
    } cases[] = {
        {0, "関数は成功しました。"},         {1, "関数は失敗しました。"},
        {2, "処理が中断されました。"},       {3, "不正なパラメータが指定されました。"},
        {4, "関数はタイムアウトしました。"}, {5, "処理がペンディング状態です。"},
        {6, "処理は継続中です。"},           {-1, "未対応の機能を利用しようとしました。"},
        {7, "未知のエラーコードです。"},     {0xFFFF, "未知のエラーコードです。"},
        {-2, "未知のエラーコードです。"},    {INTPTR_MIN, "未知のエラーコードです。"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(vslGetResultText(c.code), c.text) << c.code;
    }
}

TEST(VslResult, OnlyTheLibrarysMessageTextsPassAsCodes) {
    auto known = reinterpret_cast<VSLRESULT>(kTestMessage);
    // A message text serves as its own result code: the pointer itself comes back, hence the
    // comparison of addresses.
    EXPECT_EQ(vslGetResultText(known), kTestMessage);
    // The library's own fixed texts are message texts as well.
    const char* failed = vslGetResultText(VSL_RESULT_FAILED);
    EXPECT_EQ(vslGetResultText(reinterpret_cast<VSLRESULT>(failed)), failed);
    // Anything else above 0x10000 is no text of the library: not followed.
    const char* unknown = "未知のエラーコードです。";
    EXPECT_STREQ(vslGetResultText(reinterpret_cast<VSLRESULT>(kPlainText)), unknown);
    // Three bytes in, at the second character in UTF-8, the address is inside a known text but not
    // at its start, and that does not count.
    EXPECT_STREQ(vslGetResultText(reinterpret_cast<VSLRESULT>(kTestMessage + 3)), unknown);
    EXPECT_STREQ(vslGetResultText(0x10000), unknown);
    // An address at the top of the 47-bit user range, where nothing is mapped. Reading from it
    // would crash, so getting an answer shows that the lookup compares addresses without following
    // them.
    EXPECT_STREQ(vslGetResultText(static_cast<VSLRESULT>(0x7FFFFFFFFFFFull)), unknown);
}

TEST(VslResult, TraceWritesNothing) {
    std::string captured;
    void* previousContext = nullptr;
    auto previous = Platform::SetDebugOutputSink(
        [](void* context, const char* text) { *static_cast<std::string*>(context) += text; },
        &captured, &previousContext);
    vslTrace("value %d\n", 42);
    vslTrace("pointer %p\n", &captured);
    // The sink writes to a local string, so the previous one has to be back before the function
    // ends.
    Platform::SetDebugOutputSink(previous, previousContext);
    EXPECT_EQ(captured, "");
}

TEST(VslResult, ExceptionNamesComeFromTheTableEndingInTheInvalidEntry) {
    // Codes that the table lacks, such as 0x12345678 and 0, get the same name as the closing
    // 0xFFFFFFFF.
    struct Case {
        uint32_t code;
        const char* name;
    } cases[] = {
        {0xC0000005u, "ページアクセス例外"},
        {0x80000002u, "アライメント例外"},
        {0xC000008Cu, "配列境界例外"},
        {0xC000008Du, "FPU デノーマルオペランド例外"},
        {0xC000008Eu, "FPU ゼロ除算例外"},
        {0xC000008Fu, "FPU 精度例外"},
        {0xC0000090u, "FPU 不正オペランド例外"},
        {0xC0000091u, "FPU オーバーフロー例外"},
        {0xC0000092u, "FPU スタックチェック例外"},
        {0xC0000093u, "FPU アンダーフロー例外"},
        {0xC0000094u, "ゼロ除算例外"},
        {0xC0000095u, "オーバーフロー例外"},
        {0xC0000096u, "特権命令例外"},
        {0xC0000006u, "ページ例外"},
        {0xC000001Du, "無効命令例外"},
        {0xC00000FDu, "スタックオーバーフロー例外"},
        {0xC0000026u, "不正ディスポジション例外"},
        {0x80000001u, "保護ページ例外"},
        {0xFFFFFFFFu, "無効例外"},
        {0x12345678u, "無効例外"},
        {0u, "無効例外"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(vslGetExceptionName(c.code), c.name) << std::hex << c.code;
    }
}

// ---- memory dumps --------------------------------------------------------------

TEST(VslResult, MemoryDumpWritesLabelAddressesBytesAndCharacters) {
    unsigned char buffer[512];
    for (int i = 0; i < 512; ++i)
        buffer[i] = static_cast<unsigned char>(i);
    // The base sits in the middle, so offsets -256 to 256 cover the whole buffer, and the byte at
    // base + k has the value k.
    const unsigned char* base = buffer + 256;
    MemoryOutput out;
    // 512 bytes at 16 to a line make 32 lines. Offset 0 comes after 256 / 16 = 16 of them, so the
    // label belongs on lines[16].
    vslWriteMemoryDump(&out, base, "RIP+0000H", -256, 256);
    std::vector<std::string> lines = Lines(out.Text());
    ASSERT_EQ(lines.size(), 32u + 2);  // and the closing two empty lines
    EXPECT_EQ(lines[32], "");
    EXPECT_EQ(lines[33], "");
    EXPECT_EQ(out.Text().substr(out.Text().size() - 4), "\r\n\r\n");
    // The seventeenth line carries the label; the others their address.
    EXPECT_EQ(lines[16].substr(0, 12), "RIP+0000H : ");
    EXPECT_EQ(lines[0].substr(0, 20), Hex64(reinterpret_cast<uint64_t>(buffer)) + "H : ");
    // Bytes, four spaces, the same bytes as characters (control bytes as
    // dots, 0x7F and above as they are), a space and the line end.
    std::string expected = "RIP+0000H : ";
    for (int i = 0; i < 16; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof(hex), "%02X ", i);
        expected += hex;
    }
    expected += "    ................ ";
    EXPECT_EQ(lines[16], expected);
    std::string line18 = lines[18];  // bytes 0x20 to 0x2F
    // The 18 characters are the last space of the gap, the sixteen bytes, of which 0x20 is itself
    // a space, and the closing space.
    EXPECT_EQ(line18.substr(line18.size() - 18), "  !\"#$%&'()*+,-./ ");
    std::string line23 = lines[23];  // bytes 0x70 to 0x7F
    EXPECT_EQ(line23.substr(line23.size() - 17), "pqrstuvwxyz{|}~\x7F ");
    std::string line24 = lines[24];
    EXPECT_EQ(line24.substr(line24.size() - 17, 16),
              std::string(reinterpret_cast<const char*>(buffer + 256 + 128), 16));

    // A label shorter than nine characters is right-aligned.
    MemoryOutput shortLabel;
    vslWriteMemoryDump(&shortLabel, buffer, "R8+0000H", 0, 16);
    EXPECT_EQ(shortLabel.Text().substr(0, 12), " R8+0000H : ");
}

TEST(VslResult, MemoryDumpWritesPlaceholdersForUnreadableBytes) {
    auto* pages = static_cast<unsigned char*>(Platform::PageAllocate(2 * Platform::kPageSize));
    ASSERT_NE(pages, nullptr);
    // Giving back the second page leaves a hole right behind the first, which makes the boundary
    // between readable and unreadable bytes exact.
    Platform::PageFree(pages + Platform::kPageSize, Platform::kPageSize);
    std::memset(pages, 'A', Platform::kPageSize);
    MemoryOutput out;
    // The dump starts 8 bytes before the hole. The first line is therefore half 'A' and half
    // question marks, and the second line is entirely unreadable.
    vslWriteMemoryDump(&out, pages + Platform::kPageSize - 8, "TEST", 0, 32);
    std::vector<std::string> lines = Lines(out.Text());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "     TEST : 41 41 41 41 41 41 41 41 ?? ?? ?? ?? ?? ?? ?? ??     "
              "AAAAAAAA???????? ");
    EXPECT_NE(lines[1].find("?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??"), std::string::npos);
    MemoryOutput nowhere;
    // A null base is dumped like other unreadable memory and does not crash.
    vslWriteMemoryDump(&nowhere, nullptr, "NULL", 0, 16);
    EXPECT_NE(nowhere.Text().find("??"), std::string::npos);
    // The second page is already gone, so the size here covers the first one alone.
    Platform::PageFree(pages, Platform::kPageSize);
}

// ---- the reporter ------------------------------------------------------------------

TEST(VslReporter, SingleStepClearsTheTrapFlagAndContinues) {
    Script script;
    Fault fault(Platform::kExceptionSingleStep);
    // 0x346 and 0x246 differ by 0x100, the trap flag of the processor. Left set, it would raise
    // the next single step right after the resumed instruction.
    fault.context.eflags = 0x346;
    EXPECT_EQ(fault.Report(), Platform::kExceptionContinueExecution);
    EXPECT_EQ(fault.context.eflags, 0x246u);
    EXPECT_TRUE(script.texts.empty());
}

TEST(VslReporter, BreakpointAsksAndStepsOverTheInstruction) {
    Script script;
    script.answers = {Platform::kIdYes, Platform::kIdNo, Platform::kIdYes};
    Fault fault(Platform::kExceptionBreakpoint);
    // rip points at the breakpoint instruction itself, so continuing there would hit it again;
    // after Yes it has to stand one byte further.
    fault.context.rip = reinterpret_cast<uint64_t>(&fault.code_bytes[1]);  // the 0xCC
    fault.record.address = fault.context.rip;
    EXPECT_EQ(fault.Report(), Platform::kExceptionContinueExecution);
    EXPECT_EQ(fault.context.rip, reinterpret_cast<uint64_t>(&fault.code_bytes[2]));
    ASSERT_EQ(script.texts.size(), 1u);
    char address[32];
    // Eight digits are the minimum width; a longer address is printed in full.
    std::snprintf(address, sizeof(address), "%08" PRIX64, fault.record.address);
    EXPECT_EQ(script.texts[0], std::string("ブレークポイント例外が ") + address +
                                   "H で発生しました。\n処理を続行しますか？");
    EXPECT_EQ(script.captions[0], kCaption);
    EXPECT_EQ(script.types[0] & Platform::kMbButtonMask, Platform::kMbYesNo);

    // Breakpoints are not held back by the retry count: the second call already shows a box and
    // receives the scripted No.
    EXPECT_EQ(fault.Report(), Platform::kExceptionContinueSearch);  // No
    // Yes on an instruction that is not 0xCC leaves the pointer alone.
    fault.context.rip = reinterpret_cast<uint64_t>(&fault.code_bytes[0]);
    EXPECT_EQ(fault.Report(), Platform::kExceptionContinueExecution);
    EXPECT_EQ(fault.context.rip, reinterpret_cast<uint64_t>(&fault.code_bytes[0]));
}

TEST(VslReporter, ARepeatedFaultIsRetriedNineTimesThenReportedAndTheCycleStartsAgain) {
    Script script;
    // One answer for each of the two reports expected below. No means going on without a log, so
    // no save dialog appears.
    script.answers = {Platform::kIdNo, Platform::kIdNo};  // each report: continue, no log
    Fault fault(Platform::kExceptionAccessViolation, 777);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(fault.Report(), Platform::kExceptionContinueExecution) << i;
        ASSERT_TRUE(script.texts.empty()) << i;
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Nine pauses of about 10 ms add up to 90 ms; the bound of 85 leaves a little slack.
    EXPECT_GE(elapsed, std::chrono::milliseconds(85));                 // about 10 ms per retry
    EXPECT_EQ(fault.Report(), Platform::kExceptionContinueExecution);  // the report, No
    ASSERT_EQ(script.texts.size(), 1u);
    // Continued and back again: the count starts again from 0 at the report,
    // so eight quiet retries, then the next report.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(fault.Report(), Platform::kExceptionContinueExecution) << i;
        ASSERT_EQ(script.texts.size(), 1u) << i;
    }
    EXPECT_EQ(fault.Report(), Platform::kExceptionContinueExecution);
    EXPECT_EQ(script.texts.size(), 2u);

    // Another thread or another place starts the count anew.
    Fault other(Platform::kExceptionAccessViolation, 778);
    // The thread id differs, and so does the address, because rip points at this object's own
    // code_bytes. The call is thus the first of a new count and stays quiet.
    EXPECT_EQ(other.Report(), Platform::kExceptionContinueExecution);
    EXPECT_EQ(script.texts.size(), 2u);
}

TEST(VslReporter, ReportTextNamesTheExceptionAndWhere) {
    Script script;
    script.answers = {Platform::kIdNo};
    Fault fault(Platform::kExceptionIntegerDivideByZero, 4242);
    // A made-up address that is only printed: the answer is No, so no dump reads from it. The
    // record still holds the address of code_bytes, which shows that the text takes its CS:RIP
    // from the context.
    fault.context.rip = 0x00007F0012345678ull;
    fault.context.cs = 0x33;
    // Nine quiet retries, and the tenth call brings the box.
    for (int i = 0; i < 10; ++i)
        fault.Report();
    ASSERT_EQ(script.texts.size(), 1u);
    EXPECT_EQ(script.captions[0], kCaption);
    // Three buttons, one more than for a breakpoint, because saving, going on and ending the
    // program are separate choices.
    EXPECT_EQ(script.types[0] & Platform::kMbButtonMask, Platform::kMbYesNoCancel);
    EXPECT_EQ(
        script.texts[0],
        "▼ プログラム実行中に以下の例外エラーが発生しました。\n    ゼロ除算例外\n"
        "    CS:RIP = 0033:00007F0012345678\n\n詳細をログファイルに保存しますか？\n\n"
        "※このログファイルをプログラム開発者に送ると何らかの修正情報が得られるかもしれません。"
        "\n\n≫ログを保存して実行を継続する場合には「はい」を、\n"
        "≫ログを保存せずに実行を継続する場合には「いいえ」を、\n"
        "≫ログを保存せずに終了する場合には「キャンセル」を選択してください。");
}

// An in-page error is a bus error of a mapped file here, which stays: it is
// retried at once (no pause) but counted like every other fault, so that it
// is reported on its tenth occurrence instead of being retried for ever.
TEST(VslReporter, InPageErrorsAreRetriedAtOnceButNotForever) {
    Script script;
    script.answers = {Platform::kIdNo};
    Fault fault(Platform::kExceptionInPageError, 99);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(fault.Report(), Platform::kExceptionContinueExecution);
    }
    // Nine retries with the usual pause would take about 90 ms, so staying below 80 shows that
    // there is none.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
    EXPECT_TRUE(script.texts.empty());
    EXPECT_EQ(fault.Report(), Platform::kExceptionContinueExecution);  // reported, No
    ASSERT_EQ(script.texts.size(), 1u);
    EXPECT_NE(script.texts[0].find("ページ例外"), std::string::npos);
    // After a report eight quiet calls follow, the same cycle as for an access violation.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(fault.Report(), Platform::kExceptionContinueExecution);
    }
    EXPECT_EQ(script.texts.size(), 1u);
}

TEST(VslReporter, YesWritesTheLogWithRegistersCodeStackAndData) {
    TempDir dir;
    Script script;
    // The first Yes asks for the log, the second goes on after it has been saved.
    script.answers = {Platform::kIdYes, Platform::kIdYes};
    script.savePath = (dir.path / "crash.log").string();

    static unsigned char target[256];
    static unsigned char pointed[128];
    for (int i = 0; i < 256; ++i)
        target[i] = static_cast<unsigned char>(0xA0 + (i & 15));
    for (int i = 0; i < 128; ++i)
        pointed[i] = 'p';
    auto* word = reinterpret_cast<uint64_t*>(target);
    // Stored as the first word, so that the dump of RBX's target finds an address to follow.
    word[0] = reinterpret_cast<uint64_t>(pointed);  // a pointer inside the target
    word[1] = 5;                                    // too small to follow
    unsigned char stack[512];
    // The letter s is 0x73, which is what the RSP line of the log must show; the p in pointed
    // appears as 0x70.
    std::memset(stack, 's', sizeof(stack));

    Fault fault(Platform::kExceptionAccessViolation, 0xABCD);
    fault.context.rsp = reinterpret_cast<uint64_t>(stack);
    fault.context.rbx = reinterpret_cast<uint64_t>(target);
    fault.context.rax = 5;  // below 0x10000: no data dump
    // Also below 0x10000: R12 is listed among the registers but gets no data dump.
    fault.context.r12 = 0x1234;
    fault.context.ds = 0x2B;
    // The nine quiet retries come first; the call after them is the one that reports.
    for (int i = 0; i < 9; ++i)
        fault.Report();
    EXPECT_EQ(fault.Report(), Platform::kExceptionContinueExecution);  // saved, then Yes
    ASSERT_EQ(script.texts.size(), 2u);
    EXPECT_EQ(script.texts[1], "ログファイルを保存しました。\n処理を続行しますか？");
    EXPECT_EQ(script.types[1] & Platform::kMbButtonMask, Platform::kMbYesNo);
    EXPECT_EQ(script.saveTitle, "ログファイル保存");
    EXPECT_EQ(script.saveFilter, "error log file (*.log)|*.log");
    EXPECT_EQ(script.saveExtension, "log");
    EXPECT_EQ(script.saveOptions, Platform::kOfnPathMustExist | Platform::kOfnHideReadOnly |
                                      Platform::kOfnOverwritePrompt);

    std::string log = ReadFile(script.savePath);
    char header[1024];
    // Built as one piece, so the search below also checks the order of the lines and the blank
    // lines between them.
    std::snprintf(header, sizeof(header),
                  "例外エラーがスレッド 0000ABCDH で発生しました。\r\n"
                  "例外エラーコード：C0000005H\r\n例外エラーの種類：ページアクセス例外\r\n\r\n\r\n"
                  "レジスタダンプ；\r\nCS:RIP  = 0033:%016" PRIX64
                  "\r\n"
                  "RAX = 0000000000000005, RBX = %016" PRIX64 ", RCX = 0000000000000000",
                  fault.context.rip, fault.context.rbx);
    // Searching backwards from position 0 can match at the start alone, so the log has to begin
    // with this word.
    EXPECT_EQ(log.rfind("モジュール：", 0), 0u);
    EXPECT_NE(log.find(header), std::string::npos);
    EXPECT_NE(log.find("R12 = 0000000000001234"), std::string::npos);
    EXPECT_NE(log.find("DS = 002B, ES = 0000, FS = 0000, GS = 0000, SS = 002B\r\n\r\n\r\n"
                       "コードダンプ；\r\n"),
              std::string::npos);
    // The bytes are those of code_bytes, since rip still points at the array inside the fault.
    EXPECT_NE(log.find("RIP+0000H : 90 CC 90 90 "), std::string::npos);
    EXPECT_NE(log.find("スタックダンプ；\r\nRSP+0000H : 73 73 73"), std::string::npos);
    EXPECT_NE(log.find("データダンプ；\r\n"), std::string::npos);
    EXPECT_NE(log.find("RBX+0000H : "), std::string::npos);
    // RAX and R12 hold small numbers and no addresses, so neither may have a section here.
    EXPECT_EQ(log.find("RAX+0000H"), std::string::npos);
    EXPECT_EQ(log.find("R12+0000H"), std::string::npos);
    // The pointer found in RBX's target is followed for 128 bytes.
    std::string followed = Hex64(reinterpret_cast<uint64_t>(pointed)) + "H : 70 70 70";
    EXPECT_NE(log.find(followed), std::string::npos);
    // The second word of target is 5, which must not be taken for an address.
    EXPECT_EQ(log.find(Hex64(5) + "H : "), std::string::npos);
}

TEST(VslReporter, CancelledOrFailedLogEndsInTheSystemsHandling) {
    Script script;
    // One box for each of the two reports: a log that was not saved brings no second question.
    script.answers = {Platform::kIdYes, Platform::kIdYes};
    Fault fault(Platform::kExceptionIllegalInstruction, 31);
    for (int i = 0; i < 9; ++i)
        fault.Report();
    // savePath is still empty, so the scripted dialog reports a cancel, and the fault is passed on
    // instead of being continued.
    EXPECT_EQ(fault.Report(), Platform::kExceptionContinueSearch);  // the dialog is cancelled
    script.savePath = "/nonexistent-folder-of-qgx/crash.log";
    // A new thread id begins a new count, so nine quiet calls are needed again.
    Fault other(Platform::kExceptionIllegalInstruction, 32);
    for (int i = 0; i < 9; ++i)
        other.Report();
    EXPECT_EQ(other.Report(), Platform::kExceptionContinueSearch);  // cannot be created
}

TEST(VslReporter, NoToTheSavedLogLetsTheSystemHandleIt) {
    TempDir dir;
    Script script;
    script.answers = {Platform::kIdYes, Platform::kIdNo};
    script.savePath = (dir.path / "x.log").string();
    Fault fault(Platform::kExceptionStackOverflow, 51);
    for (int i = 0; i < 9; ++i)
        fault.Report();
    EXPECT_EQ(fault.Report(), Platform::kExceptionContinueSearch);
    // The second answer decides about going on and nothing else; the log written before it stays.
    EXPECT_TRUE(std::filesystem::exists(script.savePath));
}

TEST(VslReporterDeathTest, CancelEndsTheProcessWithMinusOne) {
    // In this style the child runs the test program anew instead of going on from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An exit status keeps its low eight bits, so -1 arrives as 255. The exit with 0 at the end of
    // the block would expose a reporter that returns instead of ending the process.
    EXPECT_EXIT(
        {
            Script script;
            script.answers = {Platform::kIdCancel};
            Fault fault(Platform::kExceptionAccessViolation, 5);
            for (int i = 0; i < 10; ++i)
                fault.Report();
            std::exit(0);
        },
        testing::ExitedWithCode(255), "");
}

// ---- real faults in a child process ---------------------------------------------------

namespace {

// Faults made with plain instructions, so that the sanitizers of the test
// build do not catch them first.
void StoreToNull() {
    asm volatile("movl $1, (%0)" : : "r"(static_cast<int*>(nullptr)) : "memory");
}

void DivideByZero() {
    // Clears ecx, loads 1 into eax, widens it into edx and divides by ecx, which the processor
    // answers with a divide fault.
    asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx"
                 :
                 :
                 : "eax", "ecx", "edx");
}

// Uses at least 1 KiB of stack for each level. The volatile array is read after the inner call, so
// the call cannot be turned into a loop that needs no stack.
int Recurse(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    // Gives the recursion a formal end. Getting there would take about 1 TiB of stack, so the
    // overflow comes long before.
    if (depth > (1 << 30)) {
        return 0;
    }
    return Recurse(depth + 1) + frame[0];
}

// The child: headless, debug output on stderr, the state folder in dir.
void SetUpChild(const std::filesystem::path& dir) {
    ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
    Platform::SetDebugOutputSink(nullptr, nullptr);
    // Has to run before the fault is raised, since the tests expect the reporter to handle it from
    // here on.
    qgxInitializeLibrary();
}

}  // namespace

// These children are forked ("fast" style) so that they write into the
// parent's temporary folder.
TEST(VslReporterDeathTest, ASegmentationFaultIsReportedAndLoggedHeadless) {
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    // Nobody answers a box here, so the child must print the report, save the log and still die of
    // the original signal. The (.|\n)* parts let the pattern reach over several lines while
    // keeping the order of the pieces.
    EXPECT_EXIT(
        {
            SetUpChild(dir.path);
            StoreToNull();
        },
        testing::KilledBySignal(SIGSEGV),
        "ページアクセス例外(.|\n)*CS:RIP = 0033:(.|\n)*ログファイル保存(.|\n)*qgx/");
    std::vector<std::filesystem::path> logs;
    // The name of the log is not known beforehand, so the folder is listed; a single entry means
    // that the fault was logged once.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path / "qgx")) {
        logs.push_back(entry.path());
    }
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].extension(), ".log");
    std::string log = ReadFile(logs[0]);
    EXPECT_NE(log.find("例外エラーコード：C0000005H\r\n例外エラーの種類：ページアクセス例外"),
              std::string::npos);
    EXPECT_NE(log.find("コードダンプ；\r\n"), std::string::npos);
    EXPECT_NE(log.find("RIP+0000H : "), std::string::npos);
    EXPECT_NE(log.find("スタックダンプ；\r\nRSP+0000H : "), std::string::npos);
}

TEST(VslReporterDeathTest, DivisionByZeroAndStackOverflowGetTheirCodes) {
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    // The signal tells this case apart from the next one, and the text shows that it was mapped to
    // the matching exception name.
    EXPECT_EXIT(
        {
            SetUpChild(dir.path);
            DivideByZero();
        },
        testing::KilledBySignal(SIGFPE), "ゼロ除算例外");
    // An exhausted stack raises the same signal as a bad pointer, so the name in the output is
    // what proves the distinction. The report also has to get out although the stack of the thread
    // is used up.
    EXPECT_EXIT(
        {
            SetUpChild(dir.path);
            std::printf("%d\n", Recurse(0));
        },
        testing::KilledBySignal(SIGSEGV), "スタックオーバーフロー例外");
}
