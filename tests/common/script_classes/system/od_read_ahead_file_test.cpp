// The read-ahead file under a RandomAccessFile and an InputStream: random
// sequences of the class's methods (readLine, the reads, seek, the writes,
// setLength, the position and length, the stream views; for the stream
// skip, mark, reset and available) on an object over a plain file and on
// one over the same file read ahead must give the same results and leave
// the same bytes; bytes written through another object are seen.
#include "common/script_classes/system/od_read_ahead_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/system/s_buffered_file.h"
#include "common/system/s_file.h"
#include "common/system/s_string.h"
#include "common/system/s_text_encoding.h"
#include "support/temp_directory.h"

namespace {

using Ondrel::ODContext;
using Ondrel::ODObject;

// An existing file is emptied first, so the tests can reuse one name for every seed. Binary mode
// keeps each CR and LF as written, and the stream is closed on return, so the bytes can be read at
// once through another file object.
void ReadAheadWrite(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadAheadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The stream buffer iterators take every byte, where formatted reading with >> would skip
    // white space and line endings.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Short and long lines with every ending, a few bytes of every value, and
// runs long enough to cross the read-ahead size.
std::string ReadAheadText(std::mt19937& random) {
    // The mixed endings place CR and LF next to each other in both orders, and the empty one joins
    // a line to the next.
    static const char* const kEndings[] = {"\n", "\r", "\r\n", "\n\r", "\r\r\n", ""};
    std::string text;
    // About one text in four is short, from 0 to 600 bytes and so possibly empty. The others have
    // at least 60000 bytes.
    const size_t nTarget = std::uniform_int_distribution<size_t>(0, 3)(random) == 0
                               ? std::uniform_int_distribution<size_t>(0, 600)(random)
                               : std::uniform_int_distribution<size_t>(60000, 200000)(random);
    // The size is tested only between lines, so a text can exceed its target by almost one whole
    // line and its ending.
    while (text.size() < nTarget) {
        // Of twenty kinds, 0 gives a line of 200 to 70000 letters, 1 an empty line, 2 up to twenty
        // bytes of any value, and the rest short lines of letters.
        const int nKind = std::uniform_int_distribution<int>(0, 19)(random);
        size_t nLength = nKind == 0   ? std::uniform_int_distribution<size_t>(200, 70000)(random)
                         : nKind == 1 ? 0
                                      : std::uniform_int_distribution<size_t>(1, 20)(random);
        for (size_t i = 0; i < nLength; ++i) {
            // For kind 2 the cast keeps the low byte of the random number, so CR, LF and zero
            // bytes can also turn up inside a line.
            text +=
                nKind == 2 ? static_cast<char>(random()) : static_cast<char>('a' + random() % 26);
        }
        text += kEndings[random() % 6];
    }
    return text;
}

std::string ReadAheadText(ODObject* pValue) {
    // A null result becomes a word of its own, so it differs from an empty String. That difference
    // matters for readLine at the end of a file.
    if (pValue == nullptr) {
        return "null";
    }
    SSystem::SString strValue;
    pValue->ToString(strValue);
    SSystem::SArray<uint8_t> bytes;
    const char* pText = reinterpret_cast<const char*>(strValue.ToAnsi(bytes));
    // Building a std::string from a null pointer is undefined, so a null conversion result is
    // turned into empty text here.
    return pText != nullptr ? pText : "";
}

// Calls the method and gives its result as text (or the exception it raised),
// the arguments released.
std::string ReadAheadCall(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                          std::vector<ODObject*> args) {
    // The arguments must live until the call returns. They are released at the end of this
    // function, so callers can pass freshly made integers in place and forget them.
    ODObject* pResult = pContext->CallMethod(pObject, pwszName, args.data(),
                                             static_cast<int32_t>(args.size()), 0, nullptr);
    std::string text = ReadAheadText(pResult);
    // An exception replaces the text of the result, so two runs agree only if both raise, with the
    // same message. Its text is taken before it is cleared, and it is cleared so that it cannot be
    // mistaken for the outcome of the next call.
    if (ODObject* pException = pContext->GetException()) {
        text = "exception " + ReadAheadText(pException);
        pContext->ClearException();
    }
    if (pResult != nullptr) {
        pContext->ReleaseObject(pResult);
    }
    for (ODObject* pArg : args) {
        pContext->ReleaseObject(pArg);
    }
    return text;
}

// One random sequence of operations (the same for the same seed, whatever
// the results) on the object; every result in order.
std::vector<std::string> ReadAheadSequence(ODContext* pContext, ODObject* pFile, uint32_t nSeed,
                                           int64_t nLength) {
    // The sequence has its own generator, so two calls with equal seeds draw the same numbers. The
    // draws depend on the seed, on nLength and on how many views are open, and a view that failed
    // to open would already show as a different result.
    std::mt19937 random(nSeed);
    std::vector<std::string> results;
    std::vector<std::pair<ODObject*, bool>> views;  // each view, true for an input view
    // Kind 0 gives any place up to 39 bytes past the end, kind 1 a place within 300 bytes of 0, 1,
    // 2 or 3 times the read-ahead size, kind 2 one of the last 300 places and kind 3 one of the
    // first 300. The result can be negative, for instance -300 from kind 1 at multiple 0, so
    // refused positions are compared too.
    auto position = [&]() -> int64_t {
        const int nKind = static_cast<int>(random() % 4);
        // The multiple is drawn even when the kind does not use it, so each call takes three
        // random numbers.
        const int64_t nNear = static_cast<int64_t>(Ondrel::ODReadAheadFile::kAheadSize) *
                              static_cast<int64_t>(random() % 4);
        return nKind == 0   ? static_cast<int64_t>(random() % (nLength + 40))
               : nKind == 1 ? nNear + static_cast<int64_t>(random() % 600) - 300
               : nKind == 2 ? nLength - static_cast<int64_t>(random() % 300)
                            : static_cast<int64_t>(random() % 300);
    };
    // The object made here belongs to the caller. Passed as an argument to ReadAheadCall, it is
    // released there.
    auto integer = [&](int64_t n, int32_t nWidth) { return pContext->NewInteger(n, nWidth); };
    for (int nStep = 0; nStep < 400; ++nStep) {
        // Six of the twenty values lead to readLine, so most sequences mix many line reads with a
        // few of everything else. Only the value 19 reaches the default branch.
        const int nOperation = static_cast<int>(random() % 20);
        std::string result;
        switch (nOperation) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4:
            case 5:
                result = ReadAheadCall(pContext, pFile, u"readLine", {});
                break;
            case 6:
                result = ReadAheadCall(pContext, pFile, u"read", {});
                break;
            case 7:
                result = ReadAheadCall(pContext, pFile,
                                       random() % 2 ? u"readInt" : u"readUnsignedShort", {});
                break;
            case 8:
            case 9:
                result = ReadAheadCall(pContext, pFile, u"seek", {integer(position(), 7)});
                break;
            case 10:
                result = ReadAheadCall(pContext, pFile, u"getFilePointer", {});
                break;
            case 11:
                result = ReadAheadCall(pContext, pFile, u"length", {});
                break;
            case 12:
                // One write in four is a line feed, so the writes also move the line ends that
                // later reads must find.
                result =
                    ReadAheadCall(pContext, pFile, u"write",
                                  {integer(random() % 4 == 0 ? '\n' : 'A' + random() % 26, 4)});
                break;
            case 13:
                result = ReadAheadCall(pContext, pFile, u"writeInt",
                                       {integer(static_cast<int32_t>(random()), 4)});
                break;
            case 14:
                // Only one draw in four cuts or extends the file, about 5 times in 400 steps, so
                // the file is not constantly cut short. Otherwise the step records an empty
                // result.
                if (random() % 4 == 0) {
                    result = ReadAheadCall(pContext, pFile, u"setLength", {integer(position(), 7)});
                }
                break;
            case 15:
            case 16: {
                // A view, used at once and kept (or dropped) for later steps.
                const bool bInput = nOperation == 15;
                // This calls the method directly and not through ReadAheadCall, which would turn
                // the view into text and release it.
                ODObject* pView = pContext->CallMethod(
                    pFile, bInput ? u"getInputStream" : u"getOutputStream", nullptr, 0, 0, nullptr);
                // Only success is recorded, since the view object itself has no text that two runs
                // could compare.
                result = pView != nullptr ? "view" : "no view";
                if (pView != nullptr) {
                    views.emplace_back(pView, bInput);
                }
                break;
            }
            case 17:
            case 18:
                // Without an open view the step draws nothing more and records an empty result,
                // which happens at the same step in both runs.
                if (!views.empty()) {
                    const auto& view = views[random() % views.size()];
                    if (view.second) {
                        // Two calls are made in one step: a line and then the byte after it. The
                        // second shows where the view stopped, even if the line itself came out
                        // right.
                        result = ReadAheadCall(pContext, view.first, u"readLine", {});
                        result += " " + ReadAheadCall(pContext, view.first, u"read", {});
                    } else {
                        result = ReadAheadCall(pContext, view.first, u"write",
                                               {integer('a' + random() % 26, 4)});
                        // Half of the writes stay unflushed, so bytes may still wait in the view
                        // while later steps read, seek or cut the file beneath it.
                        if (random() % 2 == 0) {
                            result += ReadAheadCall(pContext, view.first, u"flush", {});
                        }
                    }
                }
                break;
            default:
                if (!views.empty()) {
                    const size_t i = random() % views.size();
                    // The view is closed before it is released, so anything it still holds is
                    // written at this step and not at some later moment.
                    result = ReadAheadCall(pContext, views[i].first, u"close", {});
                    pContext->ReleaseObject(views[i].first);
                    // Erasing keeps the order of the remaining views, so the same index picks the
                    // matching view in both runs.
                    views.erase(views.begin() + static_cast<std::ptrdiff_t>(i));
                }
                break;
        }
        // The number of the operation goes in front, so a mismatch names the call that differed.
        // "6: 97" is a read that gave the letter a.
        results.push_back(std::to_string(nOperation) + ": " + result);
    }
    // Views left open are closed before the final position is read, since closing an output view
    // can still write and move that position.
    for (const auto& view : views) {
        ReadAheadCall(pContext, view.first, u"close", {});
        pContext->ReleaseObject(view.first);
    }
    // The final position gets an entry of its own. With it, each sequence gives 401 results: one
    // per step and this one.
    results.push_back("end " + ReadAheadCall(pContext, pFile, u"getFilePointer", {}));
    // The file is closed before the caller compares the bytes on disk.
    ReadAheadCall(pContext, pFile, u"close", {});
    return results;
}

ODObject* ReadAheadOpen(ODContext* pContext, const std::string& path, bool bAhead) {
    const SSystem::SString strPath(path.c_str());
    // Both read and write are shared, so other objects can have the same file open at the same
    // time, for reading or writing.
    SSystem::SFileInterface* pFile = SSystem::SFile::OpenPlainFile(
        strPath.GetText(), SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_WRITE |
                               SSystem::SFILE_OPEN_SHARE_READ | SSystem::SFILE_OPEN_SHARE_WRITE);
    if (pFile == nullptr) {
        return nullptr;
    }
    if (bAhead) {
        // The wrapper takes the place of the plain file in pFile, and from here on nothing in this
        // function touches the plain file directly.
        pFile = new Ondrel::ODReadAheadFile(pFile);
    }
    // The last argument makes the object own the file, so releasing or closing the object is all
    // the callers need to do.
    return Ondrel::odNewNativeObject(pContext, u"RandomAccessFile",
                                     static_cast<SSystem::SFileOpener*>(pFile), true);
}

// An InputStream over the file (read only), as its constructor makes it:
// a buffered file over the plain file or over the file read ahead.
ODObject* ReadAheadOpenInput(ODContext* pContext, const std::string& path, bool bAhead) {
    const SSystem::SString strPath(path.c_str());
    // The file is opened for reading and shared for reading only, unlike in ReadAheadOpen. A test
    // that also has the file open for writing therefore needs a separate copy for the stream.
    SSystem::SFileInterface* pFile = SSystem::SFile::OpenPlainFile(
        strPath.GetText(), SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ);
    if (pFile == nullptr) {
        return nullptr;
    }
    if (bAhead) {
        pFile = new Ondrel::ODReadAheadFile(pFile);
    }
    // The same file is passed in both roles the buffered file asks for, so a read-ahead file put
    // into pFile above serves both.
    auto* pBuffered =
        new SSystem::SBufferedFile(static_cast<SSystem::SFileOpener*>(pFile), pFile, true);
    pBuffered->m_nLineEncoding = 1;
    return Ondrel::odNewNativeObject(pContext, u"InputStream",
                                     static_cast<SSystem::SFileOpener*>(pBuffered), true);
}

std::vector<std::string> ReadAheadInputSequence(ODContext* pContext, ODObject* pStream,
                                                uint32_t nSeed) {
    // Nothing here depends on earlier results, so the same seed gives the same 3000 operations
    // with the same arguments.
    std::mt19937 random(nSeed);
    std::vector<std::string> results;
    for (int nStep = 0; nStep < 3000; ++nStep) {
        const int nOperation = static_cast<int>(random() % 8);
        std::string result;
        switch (nOperation) {
            case 0:
            case 1:
                result = ReadAheadCall(pContext, pStream, u"readInt", {});
                break;
            case 2:
                result = ReadAheadCall(pContext, pStream, u"readLine", {});
                break;
            case 3:
                result = ReadAheadCall(pContext, pStream, u"read", {});
                break;
            case 4:
                // The distance runs from -100 to 69899. It covers negative skips, short ones and
                // ones that pass far beyond what a buffer holds.
                result = ReadAheadCall(
                    pContext, pStream, u"skip",
                    {pContext->NewInteger(static_cast<int64_t>(random() % 70000) - 100, 7)});
                break;
            case 5:
                result = ReadAheadCall(pContext, pStream, u"available", {});
                break;
            case 6:
                result = ReadAheadCall(pContext, pStream, u"mark", {pContext->NewInteger(0, 4)});
                break;
            // A reset can come before the first mark. Whatever it then gives, a value or an
            // exception text, must be the same in both runs.
            default:
                result = ReadAheadCall(pContext, pStream, u"reset", {});
                break;
        }
        results.push_back(std::to_string(nOperation) + ": " + result);
    }
    return results;
}

}  // namespace

// The plain file serves as the reference: the test does not know the right result of a step, only
// that both objects must give the same one.
TEST(ODReadAheadFile, RandomSequencesMatchThePlainFile) {
    qgx_test::TempDirectory folder;
    Ondrel::odRegisterScriptClassLibrary();
    Ondrel::ODVirtualMachine vm;
    vm.Initialize(0x01);
    ODContext* pContext = vm.GetMainContext();
    for (uint32_t nSeed = 1; nSeed <= 60; ++nSeed) {
        SCOPED_TRACE("seed " + std::to_string(nSeed));
        // The text comes from a second generator with another seed, so its content does not follow
        // the numbers that choose the operations.
        std::mt19937 random(nSeed * 7919u);
        const std::string text = ReadAheadText(random);
        const std::string plainPath = folder / "plain";
        const std::string aheadPath = folder / "ahead";
        // Each run changes its file, so the two start from separate copies of the same text.
        ReadAheadWrite(plainPath, text);
        ReadAheadWrite(aheadPath, text);
        // One after the other: the plain run's writes must not drop the
        // bytes the other holds.
        ODObject* pPlain = ReadAheadOpen(pContext, plainPath, false);
        ASSERT_NE(pPlain, nullptr);
        // The length passed is that of the starting text. It stays fixed during the sequence even
        // when writes or setLength change the file, so both runs draw the same positions.
        const auto expected =
            ReadAheadSequence(pContext, pPlain, nSeed, static_cast<int64_t>(text.size()));
        pContext->ReleaseObject(pPlain);
        ODObject* pAhead = ReadAheadOpen(pContext, aheadPath, true);
        ASSERT_NE(pAhead, nullptr);
        const auto actual =
            ReadAheadSequence(pContext, pAhead, nSeed, static_cast<int64_t>(text.size()));
        pContext->ReleaseObject(pAhead);
        // The sizes are compared first because the loop indexes both lists by the length of one.
        ASSERT_EQ(actual.size(), expected.size());
        // The loop stops at the first difference and names the step. Comparing the lists whole
        // would print all the results and hide where the runs parted.
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(actual[i], expected[i]) << "step " << i;
        }
        // Equal results do not prove equal writes, for example in a part that was never read
        // again, so the files are compared as well.
        EXPECT_EQ(ReadAheadBytes(aheadPath), ReadAheadBytes(plainPath));
    }
}

// Every line length around the eight-byte steps of the line-end search and
// the widening of the bytes, each ending, bytes that need decoding (UTF-8,
// a zero, 0x7F to 0xFF) at every place: each line, read ahead or not, is
// the decoder's text of its bytes, and the position after it is just past
// its ending.
TEST(ODReadAheadFile, ReadLineGivesEachLineAsTheDecoderDoes) {
    qgx_test::TempDirectory folder;
    Ondrel::odRegisterScriptClassLibrary();
    Ondrel::ODVirtualMachine vm;
    vm.Initialize(0x01);
    ODContext* pContext = vm.GetMainContext();
    static const char* const kEndings[] = {"\n", "\r\n", "\r"};
    // The zero byte needs the count and character constructor, since a literal starting with a
    // zero would end at once and give an empty string. The first insert takes two bytes, while
    // 0x80 and 0xFF alone are no valid UTF-8.
    static const std::string kInserts[] = {"",     "\xC3\xA9", std::string(1, '\0'),
                                           "\x7F", "\x80",     "\xFF"};
    std::vector<std::pair<std::string, size_t>> lines;  // bytes, position after
    std::string text;
    size_t nLine = 0;
    // Each length gives one line without an insert and five times nLength + 1 lines with one,
    // which makes 4346 lines for the lengths 0 to 40.
    for (size_t nLength = 0; nLength <= 40; ++nLength) {
        for (const std::string& insert : kInserts) {
            // The insert goes to every place from the front to the very end. For the empty insert
            // the step is nLength + 1, so the loop runs once and does not repeat the same line.
            for (size_t nAt = 0; nAt <= nLength; nAt += insert.empty() ? nLength + 1 : 1) {
                std::string line;
                for (size_t i = 0; i < nLength; ++i) {
                    // The alphabet starts one letter later on each line, so neighbouring lines of
                    // the same length differ and a line skipped or read twice is noticed.
                    line += static_cast<char>('a' + (i + nLine) % 26);
                }
                line.insert(nAt, insert);
                text += line;
                // After a lone CR, an empty line does not end with a lone LF
                // (the two would make one CRLF ending).
                std::string ending = kEndings[nLine++ % 3];
                // back() is undefined on an empty string, so the text is tested for being empty
                // before its last byte is looked at.
                if (line.empty() && ending == "\n" && !text.empty() && text.back() == '\r') {
                    ending = "\r\n";
                }
                text += ending;
                // The size of the text after the ending was added is also the file position
                // expected once this line has been read.
                lines.emplace_back(line, text.size());
            }
        }
    }
    const std::string path = folder / "lines";
    ReadAheadWrite(path, text);
    // The same file and expectations serve both forms, so the plain path of readLine is held to
    // the decoder as well and is not just assumed to be right.
    for (bool bAhead : {true, false}) {
        SCOPED_TRACE(bAhead ? "read ahead" : "plain");
        ODObject* pFile = ReadAheadOpen(pContext, path, bAhead);
        ASSERT_NE(pFile, nullptr);
        for (size_t i = 0; i < lines.size(); ++i) {
            ODObject* pLine = pContext->CallMethod(pFile, u"readLine", nullptr, 0, 0, nullptr);
            ASSERT_NE(pLine, nullptr) << "line " << i;
            SSystem::SString strLine;
            pLine->ToString(strLine);
            pContext->ReleaseObject(pLine);
            SSystem::SString strExpected;
            const std::string& bytes = lines[i].first;
            // The byte count is passed along, so a zero byte inside the line does not end the
            // expected text early.
            SSystem::vslDecodeText(strExpected, 1, reinterpret_cast<const uint8_t*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
            ASSERT_TRUE(strLine == strExpected) << "line " << i;
            // The position is checked after every line. A read that took one byte too many or too
            // few is thus reported at the line where it happened, even if the text was right.
            EXPECT_EQ(ReadAheadCall(pContext, pFile, u"getFilePointer", {}),
                      std::to_string(lines[i].second))
                << "line " << i;
        }
        // All lines have been taken, and one more call at the end of the file gives the empty
        // String.
        EXPECT_EQ(ReadAheadCall(pContext, pFile, u"readLine", {}), "");
        pContext->ReleaseObject(pFile);
    }
}

// This puts the same comparison beneath a buffered file, whose skips, marks and resets reach the
// file under it in a different pattern from direct calls.
TEST(ODReadAheadFile, InputStreamSequencesMatchThePlainFile) {
    qgx_test::TempDirectory folder;
    Ondrel::odRegisterScriptClassLibrary();
    Ondrel::ODVirtualMachine vm;
    vm.Initialize(0x01);
    ODContext* pContext = vm.GetMainContext();
    for (uint32_t nSeed = 1; nSeed <= 10; ++nSeed) {
        SCOPED_TRACE("seed " + std::to_string(nSeed));
        std::mt19937 random(nSeed * 104729u);
        // One file is enough for both runs, because none of the stream operations changes it.
        const std::string path = folder / "input";
        ReadAheadWrite(path, ReadAheadText(random));
        // Index 0 holds the results over the plain file and index 1 those over the file read
        // ahead.
        std::vector<std::string> runs[2];
        for (int nAhead = 0; nAhead < 2; ++nAhead) {
            ODObject* pStream = ReadAheadOpenInput(pContext, path, nAhead != 0);
            ASSERT_NE(pStream, nullptr);
            runs[nAhead] = ReadAheadInputSequence(pContext, pStream, nSeed);
            pContext->ReleaseObject(pStream);
        }
        ASSERT_EQ(runs[1].size(), runs[0].size());
        for (size_t i = 0; i < runs[0].size(); ++i) {
            ASSERT_EQ(runs[1][i], runs[0][i]) << "step " << i;
        }
    }
}

TEST(ODReadAheadFile, SeesWritesOfOtherObjects) {
    qgx_test::TempDirectory folder;
    const std::string path = folder / "shared";
    std::string text;
    // The lines come to 10 × 7 + 90 × 8 + 900 × 9 = 8890 bytes, since the numbers have one, two or
    // three digits.
    for (int i = 0; i < 1000; ++i) {
        text += "line " + std::to_string(i) + "\n";
    }
    ReadAheadWrite(path, text);
    const SSystem::SString strPath(path.c_str());
    const uint32_t nMode = SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_WRITE |
                           SSystem::SFILE_OPEN_SHARE_READ | SSystem::SFILE_OPEN_SHARE_WRITE;
    // The reader and the writer open the same path separately, so each has its own position. Both
    // need the sharing flags, or the second open could be refused.
    Ondrel::ODReadAheadFile reader(SSystem::SFile::OpenPlainFile(strPath.GetText(), nMode));
    SSystem::SFile* pWriter = SSystem::SFile::OpenPlainFile(strPath.GetText(), nMode);
    ASSERT_NE(pWriter, nullptr);
    char bytes[8] = {};
    // Only seven bytes are asked for, but this read is what makes the reader fetch and hold the
    // rest.
    ASSERT_EQ(reader.Read(bytes, 7), 7u);
    EXPECT_EQ(std::string(bytes, 7), "line 0\n");
    uint32_t nHeld = 0;
    ASSERT_NE(reader.PeekAhead(nHeld), nullptr);
    // All of the file after the position is held, 8890 - 7 = 8883 bytes. This proves that the
    // changes below hit bytes already in memory, without which the test would show nothing.
    EXPECT_EQ(nHeld, text.size() - 7);
    // Another object writes just past the position and cuts the file: the
    // next read sees both, and the position stays where it was.
    pWriter->Seek(7, SSystem::SFILE_SEEK_BEGIN);
    // This overwrites bytes 7 to 10, the word "line" of the second line, and leaves the length as
    // it was.
    ASSERT_EQ(pWriter->Write("LINE", 4), 4u);
    EXPECT_EQ(reader.GetPosition(), 7u);
    // The six bytes are the four new ones and the " 1" that was there before, and they take the
    // position from 7 to 13.
    ASSERT_EQ(reader.Read(bytes, 6), 6u);
    EXPECT_EQ(std::string(bytes, 6), "LINE 1");
    pWriter->Seek(20, SSystem::SFILE_SEEK_BEGIN);
    pWriter->SetEndOfFile();
    // The file now ends at 20 and the position is 13, so a request for 8 gives only 7, although
    // the bytes once held went far beyond.
    EXPECT_EQ(reader.Read(bytes, 8), 7u);
    EXPECT_EQ(reader.GetPosition(), 20u);
    EXPECT_EQ(reader.Read(bytes, 8), 0u);
    // The writer is a plain pointer that no object owns, so the test deletes it.
    delete pWriter;
}

// Two threads on one object without ordering their calls: each operation
// stays whole (no read outside the bytes held, the position within the file).
TEST(ODReadAheadFile, TwoThreadsAtOnceKeepItWhole) {
    qgx_test::TempDirectory folder;
    const std::string path = folder / "threads";
    std::string text;
    for (int i = 0; i < 40000; ++i) {
        // Lone CR endings are mixed among the LF ones, so taking a line also meets the case where
        // the byte after a CR has to be looked at.
        text += i % 7 == 0 ? "\r" : "line\n";
    }
    ReadAheadWrite(path, text);
    const SSystem::SString strPath(path.c_str());
    Ondrel::ODReadAheadFile file(SSystem::SFile::OpenPlainFile(
        strPath.GetText(), SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ));
    // The length is taken once. The file is open for reading only here, so it can serve as a fixed
    // limit for both threads.
    const uint64_t nLength = file.GetLength();
    // The threads share only the file object. The generator, the buffer and the counters are local
    // to each call, so a race could only be within the file itself.
    auto work = [&file, nLength](uint32_t nSeed) {
        std::mt19937 random(nSeed);
        char bytes[300];
        for (int i = 0; i < 20000; ++i) {
            const uint8_t* pBytes = nullptr;
            uint32_t nBytes = 0;
            switch (random() % 4) {
                case 0:
                    // The size runs from 1 to 299, which fits the 300 bytes of the local buffer.
                    file.Read(bytes, 1 + random() % 299);
                    break;
                case 1:
                    file.Seek(static_cast<int64_t>(random() % nLength), SSystem::SFILE_SEEK_BEGIN);
                    break;
                case 2:
                    // Only the count is checked and the bytes at pBytes are not read, since the
                    // other thread may already have changed what is held.
                    if (file.TakeLineBytes(pBytes, nBytes) != Ondrel::ODReadAheadFile::lineNone) {
                        ASSERT_LE(nBytes, Ondrel::ODReadAheadFile::kAheadSize);
                    }
                    break;
                default:
                    // A failed ASSERT leaves only this lambda, which has to return void for it, so
                    // the other thread goes on and can still be joined.
                    ASSERT_LE(file.GetPosition(), nLength);
                    break;
            }
        }
    };
    std::thread other(work, 2u);
    // The second thread is already running, so the test's own thread does the same work at the
    // same time with another seed.
    work(1u);
    // The file lives on this function's stack, so the other thread must have ended before the last
    // check and before the function returns.
    other.join();
    EXPECT_LE(file.GetPosition(), nLength);
}

TEST(ODReadAheadFile, ReadsStraightThroughWhereNothingLiesAhead) {
    qgx_test::TempDirectory folder;
    const std::string path = folder / "empty";
    ReadAheadWrite(path, "");
    const SSystem::SString strPath(path.c_str());
    Ondrel::ODReadAheadFile file(SSystem::SFile::OpenPlainFile(
        strPath.GetText(), SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_WRITE |
                               SSystem::SFILE_OPEN_SHARE_READ | SSystem::SFILE_OPEN_SHARE_WRITE));
    char bytes[4] = {};
    EXPECT_EQ(file.Read(bytes, 4), 0u);
    // Nothing lies beyond position 0 of an empty file, so there is nothing to hold and the answer
    // is false.
    EXPECT_FALSE(file.FillAhead());
    // The empty file grows through the same object, so the end it met just before must not be
    // remembered. The position moves to 4 with the write.
    ASSERT_EQ(file.Write("abc\n", 4), 4u);
    EXPECT_EQ(file.GetPosition(), 4u);
    EXPECT_EQ(file.Seek(1, SSystem::SFILE_SEEK_BEGIN), 1u);
    // Four bytes are asked for from position 1 of a file with four, so three come back and the
    // position is 4 again.
    EXPECT_EQ(file.Read(bytes, 4), 3u);
    EXPECT_EQ(std::string(bytes, 3), "bc\n");
    // Seeks within the bytes held, from each origin, and one before 0.
    EXPECT_EQ(file.Seek(-3, SSystem::SFILE_SEEK_CURRENT), 1u);
    // This moves the position from 1 to 2, which is also where the seek from the end lands below:
    // 4 - 2 = 2. The two origins must agree on one place.
    EXPECT_EQ(file.Read(bytes, 1), 1u);
    EXPECT_EQ(file.Seek(-2, SSystem::SFILE_SEEK_END), 2u);
    // A target before the start gives 0 but does not move the file, as the next line shows. The 0
    // is therefore not the new position here.
    EXPECT_EQ(file.Seek(-1, SSystem::SFILE_SEEK_BEGIN), 0u);
    EXPECT_EQ(file.GetPosition(), 2u);
    // A copy shares nothing held: both read on from the same bytes.
    SSystem::SFileInterface* pCopy = file.Duplicate();
    ASSERT_NE(pCopy, nullptr);
    // The original is read while the copy exists and must carry on from position 2 as if no copy
    // had been made. It takes the last two bytes and ends at 4.
    EXPECT_EQ(file.Read(bytes, 2), 2u);
    EXPECT_EQ(std::string(bytes, 2), "c\n");
    EXPECT_FALSE(file.FillAhead());
    // The copy belongs to the caller and has to be deleted separately from the original.
    delete pCopy;
}

// readLine finds its file behind every kind of `this`: the usual object (a
// holder owning the file read ahead), the file read ahead attached without
// a holder, a plain file, an InputStream's buffered file; a closed object, a
// String and the class's prototype raise the class's this error.
TEST(ODReadAheadFile, ReadLineFindsItsFileBehindEveryKindOfThis) {
    qgx_test::TempDirectory folder;
    Ondrel::odRegisterScriptClassLibrary();
    Ondrel::ODVirtualMachine vm;
    vm.Initialize(0x01);
    ODContext* pContext = vm.GetMainContext();
    const std::string path = folder / "lines";
    ReadAheadWrite(path, "one\r\ntwo\n");
    // The InputStream's own copy: it shares its file for reading only.
    const std::string inputPath = folder / "input";
    ReadAheadWrite(inputPath, "one\r\ntwo\n");
    // The class itself is needed because the method is called through it on objects of other
    // kinds, where a lookup by the object's own class would find another readLine or none.
    Ondrel::ODClass* pClass = pContext->FindClass(u"RandomAccessFile");
    ASSERT_NE(pClass, nullptr);
    // Like ReadAheadCall this gives the result or the exception as text, but it always runs the
    // RandomAccessFile method, whatever kind of object pThis is.
    const auto readLine = [&](ODObject* pThis) {
        ODObject* pResult =
            pContext->CallClassMethod(pThis, pClass, u"readLine", nullptr, 0, 0, nullptr);
        std::string text = ReadAheadText(pResult);
        if (ODObject* pException = pContext->GetException()) {
            text = "exception " + ReadAheadText(pException);
            pContext->ClearException();
        }
        if (pResult != nullptr) {
            pContext->ReleaseObject(pResult);
        }
        return text;
    };
    // The third, empty entry is the end of the file. It holds for the InputStream object too,
    // because the method of RandomAccessFile runs on it, not its own, which would give null.
    const std::vector<std::string> lines = {"one", "two", ""};
    const std::string thisError = "exception this が RandomAccessFile ではありません";

    const SSystem::SString strPath(path.c_str());
    // The pointer is kept because the object made from it below does not own the file, so the test
    // has to delete it.
    auto* pBorrowedFile = new Ondrel::ODReadAheadFile(SSystem::SFile::OpenPlainFile(
        strPath.GetText(), SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ |
                               SSystem::SFILE_OPEN_SHARE_WRITE));
    // Each object opens its file separately and so starts at position 0, which lets one list of
    // lines serve for all four. The false in the third entry marks the file as not owned.
    const std::pair<const char*, ODObject*> objects[] = {
        {"owned, read ahead", ReadAheadOpen(pContext, path, true)},
        {"plain", ReadAheadOpen(pContext, path, false)},
        {"borrowed, read ahead",
         Ondrel::odNewNativeObject(pContext, u"RandomAccessFile",
                                   static_cast<SSystem::SFileOpener*>(pBorrowedFile), false)},
        {"InputStream", ReadAheadOpenInput(pContext, inputPath, true)},
    };
    for (const auto& [pszName, pObject] : objects) {
        SCOPED_TRACE(pszName);
        ASSERT_NE(pObject, nullptr);
        for (const std::string& line : lines) {
            EXPECT_EQ(readLine(pObject), line);
        }
    }
    // The closed object stays in the array, so the loop at the end still releases it.
    ODObject* pClosed = objects[0].second;
    EXPECT_EQ(ReadAheadCall(pContext, pClosed, u"close", {}), "null");
    EXPECT_EQ(readLine(pClosed), thisError);
    // The text holds two lines, so a method that took the String for its source would give "one"
    // and not the error.
    ODObject* pString = pContext->NewString(SSystem::SString(u"one\ntwo"));
    EXPECT_EQ(readLine(pString), thisError);
    // The prototype is an object of the class but has no file behind it. It belongs to the class,
    // so it is not released here.
    EXPECT_EQ(readLine(pClass->m_pPrototype), thisError);
    pContext->ReleaseObject(pString);
    // The objects go first and the borrowed file after them, so no object is left pointing to a
    // deleted file.
    for (const auto& [pszName, pObject] : objects) {
        pContext->ReleaseObject(pObject);
    }
    delete pBorrowedFile;
}
