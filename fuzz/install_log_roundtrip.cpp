// Loads arbitrary bytes as an install log; a log that loads without error is
// one the patch program rewrites, so what it saves must load again without
// error to the same tree, and save to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/base/vsl_file.h"
#include "common/base/text/vsl_install_log.h"

namespace {

void Check(bool bCondition) {
    if (!bCondition) {
        __builtin_trap();
    }
}

bool SameText(const EWideString& a, const EWideString& b) {
    return a.GetLength() == b.GetLength() &&
           std::memcmp(a.GetText(), b.GetText(), a.GetLength() * sizeof(char16_t)) == 0;
}

bool SameTree(const EDescription& a, const EDescription& b) {
    if (!SameText(a.GetTag(), b.GetTag()) || !SameText(a.GetContentText(), b.GetContentText()) ||
        a.GetContentCount() != b.GetContentCount() ||
        a.GetAttributes().GetCount() != b.GetAttributes().GetCount()) {
        return false;
    }
    for (uint32_t i = 0; i < a.GetAttributes().GetCount(); ++i) {
        const auto* pa = a.GetAttributes().GetElement(i);
        const auto* pb = b.GetAttributes().GetElement(i);
        if (!SameText(*pa, *pb) || !SameText(*pa->GetValue(), *pb->GetValue())) {
            return false;
        }
    }
    for (uint32_t i = 0; i < a.GetContentCount(); ++i) {
        if (!SameTree(*a.GetContentAt(i), *b.GetContentAt(i))) {
            return false;
        }
    }
    return true;
}

intptr_t Load(EInstallLog& log, const void* p, size_t n) {
    EMemoryFile file;
    Check(file.Create(static_cast<uint32_t>(n) + 1) == 0);
    file.Write(p, static_cast<uint32_t>(n));
    file.Seek(0, VSL_FILE_BEGIN);
    return log.Load(&file);
}

std::string Save(EInstallLog& log) {
    EMemoryFile file;
    Check(file.Create(256) == 0);
    Check(log.Save(&file) == 0);
    return std::string(reinterpret_cast<const char*>(file.GetBuffer()), file.GetLength());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > 1 << 16) {
        return 0;
    }
    EInstallLog log;
    if (Load(log, pData, nSize) != 0) {
        return 0;  // left as it is by the patch program
    }
    const std::string saved = Save(log);
    EInstallLog again;
    Check(Load(again, saved.data(), saved.size()) == 0);
    Check(SameTree(log, again));
    Check(Save(again) == saved);
    return 0;
}
