// What the script-running tools print: values as `print` shows them, the
// load errors of a script machine and an uncaught exception with its place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/script/od_context.h"
#include "common/script/od_object.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_array.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"

// The text in the system's narrow encoding.
inline std::string odToolNarrow(const SSystem::SString& str) {
    SSystem::SArray<uint8_t> bytes;
    const uint8_t* p = str.ToAnsi(bytes);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

// The line text without its line break.
inline std::string odToolLineText(const SSystem::SString& str) {
    std::string text = odToolNarrow(str);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// print(values...): the values' texts, one space apart, and a line break.
inline std::string odToolPrintLine(Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    std::string line;
    for (int32_t i = 0; i < nArgCount; ++i) {
        if (i != 0) {
            line += ' ';
        }
        SSystem::SString str;
        if (ppArgs[i] == nullptr) {
            line += "null";
        } else if (ppArgs[i]->ToString(str)) {
            line += odToolNarrow(str);
        } else {
            line += odToolNarrow(SSystem::SString(ppArgs[i]->GetTypeName()));
        }
    }
    line += '\n';
    return line;
}

// Prints one load error as "FILE:LINE:COLUMN: error: MESSAGE" with its line
// below.
inline void odToolPrintLoadError(const Ondrel::ODVirtualMachine::ErrorRecord& record) {
    // A record without a place (a script that cannot be opened from the
    // host) has no file or line.
    std::string place = odToolNarrow(record.m_strFileName);
    if (record.m_nLine > 0) {
        place += ":" + std::to_string(record.m_nLine) + ":" + std::to_string(record.m_nColumn);
    }
    std::fprintf(stderr, "%s%serror: %s\n", place.c_str(), place.empty() ? "" : ": ",
                 odToolNarrow(record.m_strMessage).c_str());
    std::string line = odToolLineText(record.m_strLine);
    if (!line.empty()) {
        std::fprintf(stderr, "    %s\n", line.c_str());
    }
}

// Prints the load errors from the first not yet printed (nFirst); true when
// the machine has any, printed now or before.
inline bool odToolPrintLoadErrors(const Ondrel::ODVirtualMachine& vm, uint32_t nFirst = 0) {
    const auto& errors = vm.GetErrors();
    for (uint32_t i = nFirst; i < errors.GetLength(); ++i) {
        odToolPrintLoadError(*errors[i]);
    }
    if (vm.GetDroppedErrorCount() != 0) {
        std::fprintf(stderr, "(%u more errors not shown)\n", vm.GetDroppedErrorCount());
    }
    return errors.GetLength() != 0 || vm.GetDroppedErrorCount() != 0;
}

// Prints the pending exception with its place and clears it; true when one
// was pending.
inline bool odToolPrintUncaughtException(Ondrel::ODContext* pContext) {
    if (pContext->GetException() == nullptr) {
        return false;
    }
    SSystem::SString strFile;
    SSystem::SString strLine;
    int32_t iPosition = 0;
    int32_t nLine = 0;
    bool bPlaced = pContext->GetErrorSource(strFile, strLine, iPosition, nLine) == 0;
    // The logger receives the message positioned in its script.
    SSystem::SParserErrorLogger logger;
    pContext->ReportException(&logger);
    std::string message = logger.GetErrorCount() != 0
                              ? odToolNarrow(logger.GetError(0)->m_strMessage)
                              : std::string("(unknown exception)");
    if (bPlaced) {
        int32_t nColumn = logger.GetErrorCount() != 0
                              ? static_cast<int32_t>(logger.GetError(0)->m_nColumn)
                              : iPosition + 1;
        std::fprintf(stderr, "%s:%d:%d: uncaught exception: %s\n", odToolNarrow(strFile).c_str(),
                     nLine, nColumn, message.c_str());
        std::string line = odToolLineText(strLine);
        if (!line.empty()) {
            std::fprintf(stderr, "    %s\n", line.c_str());
        }
    } else {
        std::fprintf(stderr, "uncaught exception: %s\n", message.c_str());
    }
    return true;
}
