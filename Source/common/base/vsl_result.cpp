/*
 * Turns result codes and exception codes into message texts and handles faults that nothing else
 * caught. The exception filter deals with single steps and breakpoints at once; other faults are
 * retried until the same one has repeated often enough, and then go to a dialog that can save a
 * log. The log holds the registers and hex dumps of the code, the stack and the memory that the
 * registers point at. The repeat record is shared between calls without a lock, so the filter must
 * not run on two threads at once.
 */
#include "common/base/vsl_result.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/core/memory_probe.h"
#include "platform/ui/message_box.h"
#include "platform/ui/save_file_dialog.h"
#include "platform/thread/thread.h"

// ---- result texts -----------------------------------------------------------

namespace {

VSL_RESULT_TEXT(kTextSuccess, "関数は成功しました。");
VSL_RESULT_TEXT(kTextFailed, "関数は失敗しました。");
VSL_RESULT_TEXT(kTextAborted, "処理が中断されました。");
VSL_RESULT_TEXT(kTextInvalidParameter, "不正なパラメータが指定されました。");
VSL_RESULT_TEXT(kTextTimeout, "関数はタイムアウトしました。");
VSL_RESULT_TEXT(kTextPending, "処理がペンディング状態です。");
VSL_RESULT_TEXT(kTextStillRunning, "処理は継続中です。");
VSL_RESULT_TEXT(kTextUnsupported, "未対応の機能を利用しようとしました。");
VSL_RESULT_TEXT(kTextUnknown, "未知のエラーコードです。");

// Indexed directly by result code, so the order must follow the enum from 0 to 6. A further code
// in this range needs its text here and a new upper bound in vslGetResultText.
const char* const kFixedTexts[] = {kTextSuccess,          kTextFailed,  kTextAborted,
                                   kTextInvalidParameter, kTextTimeout, kTextPending,
                                   kTextStillRunning};

}  // namespace

// Bounds of the section that holds every text defined with VSL_RESULT_TEXT.
extern "C" {
// The linker supplies these two symbols for a section whose name is a valid C identifier. Being
// weak, they are null instead of a link error when it does not.
extern const char __start_qgx_result_texts[] __attribute__((weak));
extern const char __stop_qgx_result_texts[] __attribute__((weak));
}

namespace {

// True when p is the start of one of the library's message texts. The check
// compares addresses only; nothing outside the texts is read.
bool IsLibraryText(const char* p) {
    const char* begin = __start_qgx_result_texts;
    const char* end = __stop_qgx_result_texts;
    if (begin == nullptr || end == nullptr) {
        return false;
    }
    auto at = reinterpret_cast<uintptr_t>(p);
    if (at < reinterpret_cast<uintptr_t>(begin) || at >= reinterpret_cast<uintptr_t>(end)) {
        return false;
    }
    // A text starts where the section starts or right after another text's terminating zero. The
    // test against begin must come first, since p[-1] would there lie before the section. An
    // address inside a text fails because the byte before it is not zero.
    return p == begin || p[-1] == '\0';
}

}  // namespace

const char* vslGetResultText(VSLRESULT nResult) {
    if (nResult >= 0 && nResult <= VSL_RESULT_STILL_RUNNING) {
        return kFixedTexts[nResult];
    }
    if (nResult == VSL_RESULT_UNSUPPORTED) {
        return kTextUnsupported;
    }
    // Unsigned, a negative code such as -5 becomes a huge value; it passes the 0x10000 test and is
    // then turned down by the section bounds.
    auto value = static_cast<uintptr_t>(nResult);
    if (value >= 0x10000 && IsLibraryText(reinterpret_cast<const char*>(value))) {
        return reinterpret_cast<const char*>(value);
    }
    return kTextUnknown;
}

void vslTrace(const char*, ...) {}

// ---- exception names ------------------------------------------------------------

namespace {

struct ExceptionName {
    uint32_t nCode;
    const char* pszName;
};

// The last entry ends the search and supplies the name for unlisted codes, so new entries go
// before it.
const ExceptionName kExceptionNames[] = {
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
};

const char kCaption[] = "◆　例外エラー情報　◆";
const char kBreakpointText[] =
    "ブレークポイント例外が %08" PRIX64 "H で発生しました。\n処理を続行しますか？";
const char kReportText[] =
    "▼ プログラム実行中に以下の例外エラーが発生しました。\n    %s\n    CS:RIP = %04X:%016" PRIX64
    "\n\n詳細をログファイルに保存しますか？\n\n"
    "※このログファイルをプログラム開発者に送ると何らかの修正情報が得られるかもしれません。\n\n"
    "≫ログを保存して実行を継続する場合には「はい」を、\n"
    "≫ログを保存せずに実行を継続する場合には「いいえ」を、\n"
    "≫ログを保存せずに終了する場合には「キャンセル」を選択してください。";
const char kSavedText[] = "ログファイルを保存しました。\n処理を続行しますか？";
const char kSaveTitle[] = "ログファイル保存";
// The arguments in WriteLog must match this format in order and width: module, thread, code, name,
// CS, RIP, sixteen general registers, five segment registers.
const char kLogHeader[] =
    "モジュール：%s\r\n例外エラーがスレッド %08XH で発生しました。\r\n例外エラーコード：%08XH\r\n"
    "例外エラーの種類：%s\r\n\r\n\r\nレジスタダンプ；\r\n"
    "CS:RIP  = %04X:%016" PRIX64
    "\r\n"
    "RAX = %016" PRIX64 ", RBX = %016" PRIX64 ", RCX = %016" PRIX64 ", RDX = %016" PRIX64
    "\r\n"
    "RSI = %016" PRIX64 ", RDI = %016" PRIX64 ", RBP = %016" PRIX64 ", RSP = %016" PRIX64
    "\r\n"
    "R8  = %016" PRIX64 ", R9  = %016" PRIX64 ", R10 = %016" PRIX64 ", R11 = %016" PRIX64
    "\r\n"
    "R12 = %016" PRIX64 ", R13 = %016" PRIX64 ", R14 = %016" PRIX64 ", R15 = %016" PRIX64
    "\r\n"
    "DS = %04X, ES = %04X, FS = %04X, GS = %04X, SS = %04X\r\n\r\n\r\n";

}  // namespace

const char* vslGetExceptionName(uint32_t nCode) {
    const ExceptionName* entry = kExceptionNames;
    while (entry->nCode != nCode && entry->nCode != 0xFFFFFFFFu) {
        ++entry;
    }
    return entry->pszName;
}

// ---- memory dumps -------------------------------------------------------------

void vslWriteMemoryDump(VSLFileObject* pFile, const void* pBase, const char* pszLabel,
                        intptr_t nStart, intptr_t nEnd) {
    if (pFile == nullptr) {
        return;
    }
    auto base = reinterpret_cast<uint64_t>(pBase);
    // With the labels used here a line takes at most 91 bytes: 20 for the prefix, 48 for hex, 4
    // spaces, 16 characters and 3 to end it. %9s sets only a minimum width, so labels must stay
    // short.
    char line[160];
    // The last line still covers a full 16 bytes: a range of 0 to 20 gives two lines and 32 bytes.
    for (intptr_t offset = nStart; offset < nEnd; offset += 16) {
        // Unsigned addition makes negative offsets work: -256 wraps round to the address 256 bytes
        // below the base.
        uint64_t at = base + static_cast<uint64_t>(offset);
        int n;
        // The label shows only if the offsets hit 0 exactly, so nStart must be a multiple of 16
        // and not above 0.
        if (offset == 0) {
            n = std::snprintf(line, sizeof(line), "%9s : ", pszLabel != nullptr ? pszLabel : "");
        } else {
            n = std::snprintf(line, sizeof(line), "%016" PRIX64 "H : ", at);
        }
        unsigned char bytes[16];
        // The read may deliver fewer than 16 bytes, so both columns below compare each index with
        // this count before using the buffer.
        size_t readable = Platform::ReadMemorySafely(reinterpret_cast<const void*>(at), bytes, 16);
        for (size_t i = 0; i < 16; ++i) {
            if (i < readable) {
                n += std::snprintf(line + n, sizeof(line) - n, "%02X ", bytes[i]);
            } else {
                n += std::snprintf(line + n, sizeof(line) - n, "?? ");
            }
        }
        n += std::snprintf(line + n, sizeof(line) - n, "    ");
        for (size_t i = 0; i < 16; ++i) {
            if (i >= readable) {
                line[n++] = '?';
            } else {
                // Bytes below 0x20 would break the line layout, so they become dots. Higher ones,
                // 0x80 and up included, go out unchanged.
                line[n++] = bytes[i] < 0x20 ? '.' : static_cast<char>(bytes[i]);
            }
        }
        std::memcpy(line + n, " \r\n", 3);
        n += 3;
        pFile->Write(line, static_cast<uint32_t>(n));
    }
    pFile->Write("\r\n\r\n", 4);
}

// ---- the reporter -----------------------------------------------------------------

namespace {

// The last fault seen (the reporter runs on one thread at a time).
struct RepeatState {
    uint64_t nAddress = 0;
    uint32_t nCode = 0;
    uint32_t nThreadId = 0;
    // Repeats counted since the fault was first seen or last reported, from 0 to 8.
    int nCount = 0;
    // Keeps the zeroed initial record from matching a real fault.
    bool bValid = false;
};
RepeatState g_repeat;

// The exception log. The reporter runs on its own thread while the faulting
// thread is stopped, possibly holding a heap lock; so the log is a file
// object that takes no heap memory, written straight through the system.
class LogFile : public VSLFileObject {
public:
    bool Create(const char* path) {
        m_nOpenMode = VSL_FILE_CREATE | VSL_FILE_WRITE;
        return m_file.Create(path);
    }
    void Close() { m_file.Close(); }
    VSLFileObject* Duplicate() override { return nullptr; }
    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override {
        if (!m_file.Write(pBuffer, nBytes)) {
            return 0;
        }
        m_nPosition += nBytes;
        return nBytes;
    }
    // Writes only append, so length and position are the same number and a seek moves nothing.
    uint32_t GetLength() override { return m_nPosition; }
    uint32_t Seek(int32_t, int32_t) override { return m_nPosition; }
    uint32_t GetPosition() override { return m_nPosition; }

private:
    Platform::ReportFile m_file;
    uint32_t m_nPosition = 0;
};

struct NamedRegister {
    const char* pszLabel;
    uint64_t nValue;
};

int AskBox(const char* text, uint32_t type) {
    return Platform::ShowMessageBox(text, kCaption, type);
}

void WriteLog(LogFile& file, const Platform::ExceptionRecord& rec,
              const Platform::FaultContext& c) {
    char module[1024];
    if (Platform::GetModuleFileName(module, sizeof(module)) == 0) {
        module[0] = '\0';
    }
    char buffer[1024 * 2];
    int n = std::snprintf(buffer, sizeof(buffer), kLogHeader, module, rec.threadId, rec.code,
                          vslGetExceptionName(rec.code), c.cs, c.rip, c.rax, c.rbx, c.rcx, c.rdx,
                          c.rsi, c.rdi, c.rbp, c.rsp, c.r8, c.r9, c.r10, c.r11, c.r12, c.r13, c.r14,
                          c.r15, c.ds, c.es, c.fs, c.gs, c.ss);
    // When the text is cut, snprintf returns the length it would have had, so the bytes to write
    // are counted from the buffer itself.
    if (n > 0) {
        file.Write(buffer, static_cast<uint32_t>(std::strlen(buffer)));
    }
    const char kCodeDump[] = "コードダンプ；\r\n";
    file.Write(kCodeDump, sizeof(kCodeDump) - 1);
    vslWriteMemoryDump(&file, reinterpret_cast<const void*>(c.rip), "RIP+0000H", -256, 256);
    const char kStackDump[] = "スタックダンプ；\r\n";
    file.Write(kStackDump, sizeof(kStackDump) - 1);
    vslWriteMemoryDump(&file, reinterpret_cast<const void*>(c.rsp), "RSP+0000H", 0, 512);
    const char kDataDump[] = "データダンプ；\r\n";
    file.Write(kDataDump, sizeof(kDataDump) - 1);

    // RSP is absent because the stack has already been dumped above.
    const NamedRegister registers[] = {
        {"RAX+0000H", c.rax}, {"RBX+0000H", c.rbx}, {"RCX+0000H", c.rcx}, {"RDX+0000H", c.rdx},
        {"RSI+0000H", c.rsi}, {"RDI+0000H", c.rdi}, {"RBP+0000H", c.rbp}, {"R8+0000H", c.r8},
        {"R9+0000H", c.r9},   {"R10+0000H", c.r10}, {"R11+0000H", c.r11}, {"R12+0000H", c.r12},
        {"R13+0000H", c.r13}, {"R14+0000H", c.r14}, {"R15+0000H", c.r15},
    };
    for (const NamedRegister& r : registers) {
        // Values below 0x10000 are taken for plain numbers, not addresses, and get no dump.
        if (r.nValue >= 0x10000) {
            vslWriteMemoryDump(&file, reinterpret_cast<const void*>(r.nValue), r.pszLabel, 0, 256);
        }
    }
    // What the registers point at may itself hold pointers: eight words each.
    for (const NamedRegister& r : registers) {
        if (r.nValue < 0x10000) {
            continue;
        }
        uint64_t words[8];
        size_t got = Platform::ReadMemorySafely(reinterpret_cast<const void*>(r.nValue), words,
                                                sizeof(words));
        for (size_t i = 0; i < got / sizeof(uint64_t); ++i) {
            if (words[i] < 0x10000) {
                continue;
            }
            // A dump that throws costs only its own part of the log; the next word is still tried.
            try {
                char label[24];
                std::snprintf(label, sizeof(label), "%016" PRIX64 "H", words[i]);
                vslWriteMemoryDump(&file, reinterpret_cast<const void*>(words[i]), label, 0, 128);
            } catch (...) {
            }
        }
    }
}

// Steps 5 to 13: tell the user, offer the log, carry out the answer.
int Report(const Platform::ExceptionRecord& rec, Platform::FaultContext& c) {
    char text[1024];
    std::snprintf(text, sizeof(text), kReportText, vslGetExceptionName(rec.code),
                  static_cast<unsigned>(c.cs), c.rip);
    int answer = AskBox(text, Platform::kMbYesNoCancel | Platform::kMbIconError);
    // Nobody to ask: the log is saved where the headless dialog puts it and
    // the fault then takes its default course.
    if (!Platform::IsMessageBoxInteractive()) {
        answer = Platform::kIdYes;
    }
    if (answer == Platform::kIdCancel) {
        Platform::ExitProcess(static_cast<uint32_t>(-1));
    }
    // An answer other than Yes resumes the thread with its context unchanged, so the same
    // instruction runs again.
    if (answer != Platform::kIdYes) {
        return Platform::kExceptionContinueExecution;
    }
    Platform::SaveFileDialogRequest request{};
    request.title = kSaveTitle;
    request.filterName = "error log file (*.log)";
    request.filterPattern = "*.log";
    request.defaultExtension = "log";
    request.initialName = "";
    request.options =
        Platform::kOfnPathMustExist | Platform::kOfnHideReadOnly | Platform::kOfnOverwritePrompt;
    char path[1024];
    // Without a chosen path or a created file there is no log, and the fault is passed on rather
    // than continued.
    if (!Platform::ShowSaveFileDialog(request, path, sizeof(path))) {
        return Platform::kExceptionContinueSearch;
    }
    LogFile file;
    if (!file.Create(path)) {
        return Platform::kExceptionContinueSearch;
    }
    WriteLog(file, rec, c);
    file.Close();
    return AskBox(kSavedText, Platform::kMbYesNo | Platform::kMbIconInformation) == Platform::kIdYes
               ? Platform::kExceptionContinueExecution
               : Platform::kExceptionContinueSearch;
}

}  // namespace

int vslReportUnhandledException(Platform::ExceptionPointers* pInfo) {
    if (pInfo == nullptr || pInfo->pRecord == nullptr || pInfo->pContext == nullptr) {
        return Platform::kExceptionContinueSearch;
    }
    const Platform::ExceptionRecord& rec = *pInfo->pRecord;
    // A reference, not a copy: the changes to the flags and RIP below must reach the caller's
    // context.
    Platform::FaultContext& c = *pInfo->pContext;
    switch (rec.code) {
        case Platform::kExceptionSingleStep:
            // With the flag left set, the processor would trap again after the next instruction.
            c.eflags &= ~Platform::kTrapFlag;
            return Platform::kExceptionContinueExecution;
        case Platform::kExceptionBreakpoint: {
            char text[256];
            std::snprintf(text, sizeof(text), kBreakpointText, rec.address);
            if (AskBox(text, Platform::kMbYesNo | Platform::kMbIconQuestion) != Platform::kIdYes) {
                return Platform::kExceptionContinueSearch;
            }
            unsigned char byte = 0;
            // 0xCC is the one-byte INT3 instruction. If RIP still points at it, it must be stepped
            // over, or resuming would hit the same breakpoint again. With another byte there RIP
            // stays put, so that no other instruction loses its first byte.
            if (Platform::ReadMemorySafely(reinterpret_cast<const void*>(c.rip), &byte, 1) == 1 &&
                byte == 0xCC) {
                c.rip += 1;
            }
            return Platform::kExceptionContinueExecution;
        }
        default:
            break;
    }
    // The same fault again at one place on one thread is retried quietly a
    // few times, then reported; after a report the count starts again, so a
    // fault that the user chose to continue is retried and shown once more.
    // An in-page error goes through the same count, retried without a pause:
    // here it is a bus error of a mapped file (read beyond its end, or a
    // failed device), which does not go away by itself, and continuing it at
    // once every time would hang the program without a word.
    RepeatState& r = g_repeat;
    bool same =
        r.bValid && r.nAddress == c.rip && r.nCode == rec.code && r.nThreadId == rec.threadId;
    bool report = false;
    if (same) {
        // The first sighting sets the count to 0 and the next eight raise it to 8, all retried;
        // the tenth in a row is reported and resets it. If the user continues, eight more pass
        // quietly and the ninth is reported.
        if (r.nCount < 8) {
            ++r.nCount;
        } else {
            r.nCount = 0;
            report = true;
        }
    } else {
        r.nAddress = c.rip;
        r.nCode = rec.code;
        r.nThreadId = rec.threadId;
        r.nCount = 0;
        r.bValid = true;
    }
    if (!report) {
        // The pause gives other threads time to change whatever caused the fault before the retry.
        if (rec.code != Platform::kExceptionInPageError) {
            Platform::Sleep(10);
        }
        return Platform::kExceptionContinueExecution;
    }
    return Report(rec, c);
}
