// Reads random file bytes through every read form of the script class
// "InputStream" (the byte, byte[] and buffer forms, the typed reads,
// readLine, readUTF, skip) and writes what each read gave back through the
// matching write of "OutputStream"; the written file must equal the bytes
// read. Where a read cannot give its bytes back (a truth value that was no 0
// or 1, a NaN whose payload a float does not keep, a line, a text that is no
// well-formed UTF-8, skipped bytes) the bytes it consumed are written as
// they were.
//
// Input: the file's bytes; the order of the reads comes from the bytes too.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "common/script/od_array_buffer.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/system/s_array.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"
#include "common/system/s_text_encoding.h"
#include "platform/core/debug_output.h"

namespace {

using namespace Ondrel;
using SSystem::SString;

// The folder of one input, made at its start and removed at its end (the
// fuzzer ends the process without running destructors).
class ReadsFolder {
public:
    explicit ReadsFolder(const std::filesystem::path& path) : m_path(path) {
        std::error_code error;
        std::filesystem::create_directories(m_path, error);
    }
    ~ReadsFolder() {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }
    ReadsFolder(const ReadsFolder&) = delete;
    ReadsFolder& operator=(const ReadsFolder&) = delete;

private:
    std::filesystem::path m_path;
};

struct ReadsWorld {
    ODVirtualMachine* pVM = nullptr;
    std::filesystem::path folder;
    std::string input;
    std::string output;
};

ReadsWorld& World() {
    static ReadsWorld s_world = [] {
        Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
        ReadsWorld world;
        odRegisterScriptClassLibrary();
        world.pVM = new ODVirtualMachine;
        world.pVM->Initialize(0x01);
        std::random_device random;
        world.folder = std::filesystem::temp_directory_path() /
                       ("qgx-fuzz-script-stream-reads-" + std::to_string(random()));
        world.input = (world.folder / "in.bin").string();
        world.output = (world.folder / "out.bin").string();
        return world;
    }();
    return s_world;
}

// A call by name through the overload choice; the result (counted) or null.
ODObject* Call(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
               std::vector<ODObject*> args = {}) {
    return pContext->CallMethod(pObject, pwszName, args.data(), static_cast<int32_t>(args.size()),
                                0, nullptr);
}

// Calls a method whose result is of no interest.
void Run(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
         std::vector<ODObject*> args = {}) {
    pContext->ReleaseObject(Call(pContext, pObject, pwszName, std::move(args)));
}

[[noreturn]] void Fail() {
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > 1 << 16) {
        return 0;
    }
    ReadsWorld& world = World();
    ReadsFolder folder(world.folder);
    ODContext* pContext = world.pVM->GetMainContext();
    const std::string data(reinterpret_cast<const char*>(pData), nSize);
    {
        std::ofstream file(world.input, std::ios::binary | std::ios::trunc);
        file.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::vector<ODObject*> kept;
    auto keep = [&](ODObject* p) {
        kept.push_back(p);
        return p;
    };
    ODObject* pIn = keep(pContext->EvaluateText(
        (u"new InputStream(\"" + std::u16string(SString(world.input.c_str()).GetText()) + u"\")")
            .c_str(),
        nullptr, nullptr));
    ODObject* pOut = keep(pContext->EvaluateText(
        (u"new OutputStream(\"" + std::u16string(SString(world.output.c_str()).GetText()) + u"\")")
            .c_str(),
        nullptr, nullptr));
    SSystem::SFileInterface* pInFile = odGetNative<SSystem::SFileInterface>(pIn);
    if (pInFile == nullptr || odGetNative<SSystem::SFileInterface>(pOut) == nullptr) {
        Fail();
    }
    auto integer = [&](int64_t n) { return keep(pContext->NewInteger(n, ODInteger::widthS64)); };
    // The buffer that the byte[]-less forms read into.
    ODArrayBuffer* pBuffer = pContext->NewArrayBuffer(64);
    keep(pBuffer);
    ODObject::AddRef(pBuffer);
    ODObject* pWindow =
        keep(pContext->NewTypedPointer(pBuffer, ODTypedArrayPointerClass::elementUint8, 16, 32));

    // Writes the consumed bytes data[from, to) as they were.
    auto writeRaw = [&](uint64_t from, uint64_t to) {
        if (to <= from) {
            return;
        }
        ODArrayBuffer* pRaw = pContext->NewArrayBuffer(static_cast<int64_t>(to - from));
        std::memcpy(pRaw->GetData(), data.data() + from, to - from);
        Run(pContext, pOut, u"write", {pRaw, integer(0), integer(static_cast<int64_t>(to - from))});
        pContext->ReleaseObject(pRaw);
    };

    // Where the last read that gave its value ended.
    uint64_t nCopied = 0;
    uint32_t nChoice = 0x9E3779B9u ^ static_cast<uint32_t>(nSize);
    size_t nStep = 0;
    while (pContext->GetException() == nullptr && nStep++ < 256) {
        const uint64_t nBefore = pInFile->GetPosition();
        if (nBefore >= data.size()) {
            break;
        }
        nChoice = nChoice * 1103515245u + 12345u + static_cast<uint8_t>(data[nBefore]);
        const uint32_t nKind = (nChoice >> 16) % 17;
        const uint32_t nCount = ((nChoice >> 8) & 0x1F) + 1;
        ODObject* pResult = nullptr;
        switch (nKind) {
            case 0: {  // read()
                pResult = Call(pContext, pIn, u"read");
                int64_t n = -1;
                if (pResult != nullptr && pResult->GetInteger(n) && n >= 0) {
                    Run(pContext, pOut, u"write", {integer(n)});
                }
                break;
            }
            case 1: {  // read(byte[] b), write(byte[] b, 0, count)
                ODObject* pArray = keep(pContext->EvaluateText(
                    (u"new byte[" +
                     std::u16string(SString(std::to_string(nCount).c_str()).GetText()) + u"]")
                        .c_str(),
                    nullptr, nullptr));
                pResult = Call(pContext, pIn, u"read", {pArray});
                int64_t n = 0;
                if (pResult != nullptr && pResult->GetInteger(n)) {
                    Run(pContext, pOut, u"write", {pArray, integer(0), integer(n)});
                }
                break;
            }
            case 2:
            case 3: {  // the buffer forms: ArrayBuffer and Uint8Pointer
                ODObject* pTarget = nKind == 2 ? static_cast<ODObject*>(pBuffer) : pWindow;
                const int64_t nOff = nCount % 8;
                pResult = Call(pContext, pIn, u"read", {pTarget, integer(nOff), integer(nCount)});
                int64_t n = 0;
                if (pResult != nullptr && pResult->GetInteger(n)) {
                    Run(pContext, pOut, u"write", {pTarget, integer(nOff), integer(n)});
                }
                break;
            }
            case 4:     // readByte / writeByte
            case 5:     // readUnsignedByte / writeByte
            case 6:     // readShort / writeShort
            case 7:     // readChar / writeChar
            case 8:     // readUnsignedShort / writeShort
            case 9:     // readInt / writeInt
            case 10: {  // readLong / writeLong
                static const char16_t* const kReads[] = {
                    u"readByte",          u"readUnsignedByte", u"readShort", u"readChar",
                    u"readUnsignedShort", u"readInt",          u"readLong"};
                static const char16_t* const kWrites[] = {
                    u"writeByte",  u"writeByte", u"writeShort", u"writeChar",
                    u"writeShort", u"writeInt",  u"writeLong"};
                pResult = Call(pContext, pIn, kReads[nKind - 4]);
                int64_t n = 0;
                if (pResult != nullptr && pResult->GetInteger(n)) {
                    Run(pContext, pOut, kWrites[nKind - 4], {integer(n)});
                }
                break;
            }
            case 11:    // readFloat / writeFloat
            case 12: {  // readDouble / writeDouble
                pResult = Call(pContext, pIn, nKind == 11 ? u"readFloat" : u"readDouble");
                double r = 0;
                if (pResult != nullptr && pResult->GetDouble(r)) {
                    if (std::isnan(r) && nKind == 11) {
                        writeRaw(nBefore, pInFile->GetPosition());
                    } else {
                        ODObject* pNumber = keep(pContext->NewNumber(r));
                        Run(pContext, pOut, nKind == 11 ? u"writeFloat" : u"writeDouble",
                            {pNumber});
                    }
                }
                break;
            }
            case 13: {  // readBoolean / writeBoolean, where the byte was 0 or 1
                pResult = Call(pContext, pIn, u"readBoolean");
                if (pResult != nullptr) {
                    const uint8_t nByte = static_cast<uint8_t>(data[nBefore]);
                    if (nByte <= 1) {
                        Run(pContext, pOut, u"writeBoolean", {pResult});
                    } else {
                        writeRaw(nBefore, nBefore + 1);
                    }
                }
                break;
            }
            case 14: {  // readLine: the consumed bytes
                pResult = Call(pContext, pIn, u"readLine");
                writeRaw(nBefore, pInFile->GetPosition());
                break;
            }
            case 15: {  // readUTF / writeUTF when the text gives its bytes back
                pResult = Call(pContext, pIn, u"readUTF");
                const uint64_t nAfter = pInFile->GetPosition();
                SString strText;
                if (pResult != nullptr && pResult->ToString(strText)) {
                    SSystem::SArray<uint8_t> bytes;
                    const uint32_t nBytes = SSystem::vslEncodeText(
                        bytes, 1, strText.GetText(), static_cast<int>(strText.GetLength()));
                    if (nAfter - nBefore == 4u + nBytes &&
                        (nBytes == 0 ||
                         std::memcmp(bytes.GetData(), data.data() + nBefore + 4, nBytes) == 0)) {
                        Run(pContext, pOut, u"writeUTF", {pResult});
                    } else {
                        writeRaw(nBefore, nAfter);
                    }
                }
                break;
            }
            default: {  // skip: the skipped bytes
                pResult = Call(pContext, pIn, u"skip", {integer(nCount)});
                int64_t n = 0;
                if (pResult != nullptr && pResult->GetInteger(n)) {
                    const uint64_t nEnd = std::min<uint64_t>(nBefore + n, data.size());
                    writeRaw(nBefore, nEnd);
                    if (nBefore + n > data.size()) {
                        // Past the end: nothing more to read.
                        pContext->ReleaseObject(pResult);
                        pResult = nullptr;
                        nStep = 1000;
                    }
                }
                break;
            }
        }
        pContext->ReleaseObject(pResult);
        if (pContext->GetException() == nullptr) {
            nCopied = std::min<uint64_t>(pInFile->GetPosition(), data.size());
        }
    }
    // A read that ran short raised: it and what it consumed are not copied.
    pContext->ClearException();
    Run(pContext, pIn, u"close");
    Run(pContext, pOut, u"close");
    pContext->ClearException();
    for (ODObject* p : kept) {
        pContext->ReleaseObject(p);
    }
    std::ifstream file(world.output, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    // The written bytes are the bytes read, up to where a short read stopped.
    if (written != data.substr(0, nCopied)) {
        Fail();
    }
    return 0;
}
