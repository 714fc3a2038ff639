// The debug channel's reports of failed loads and discarded callback
// exceptions.
#include "common/script_engine_classes/od_debug_report.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/script/od_context.h"
#include "common/script/od_object.h"
#include "common/system/s_array.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_string.h"
#include "platform/core/debug_output.h"

namespace Ondrel {

namespace {

// Turns a failure into one line of debug output, at most once per key. Each report function builds
// a text key from a prefix, the script place and what failed, asks FirstTime whether that key is
// new, and prints only then. The set of seen keys is shared by the whole process and guarded by
// this mutex, which is held only for the lookup and not while files are opened or text is printed.
// The key and the printed text are built separately, as the key also holds the position within the
// source.
std::mutex g_reportedLock;
std::set<std::string>* g_pReported = nullptr;

// True the first time the key is seen (up to kMaxDistinctReports keys).
bool FirstTime(const std::string& key) {
    // The lock covers the creation of the set too, so two threads reporting at once cannot each
    // make one.
    std::lock_guard<std::mutex> lock(g_reportedLock);
    if (g_pReported == nullptr) {
        // Never freed: a report may come while the program ends.
        g_pReported = new std::set<std::string>;
    }
    // Once the set holds 1024 keys this answers false before looking, for new and known keys
    // alike.
    if (g_pReported->size() >= kMaxDistinctReports) {
        return false;
    }
    return g_pReported->insert(key).second;
}

// A null text and a failed conversion both give an empty string, so callers need no null checks of
// their own. The bytes are copied into the string before the array behind them goes away.
std::string Narrow(const char16_t* pwszText) {
    if (pwszText == nullptr) {
        return std::string();
    }
    SSystem::SArray<uint8_t> bytes;
    const uint8_t* p = SSystem::SString(pwszText).ToAnsi(bytes);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

// "FILE:LINE: " of a script place, or "" outside a script.
std::string PlaceText(const SSystem::SString& strFile, int32_t nLine) {
    // A line number of 0 or less counts as no place. A valid line with an empty file name still
    // gives a place, such as "(script):12: ".
    if (nLine <= 0) {
        return std::string();
    }
    std::string text = Narrow(strFile.GetText());
    if (text.empty()) {
        text = "(script)";
    }
    return text + ":" + std::to_string(nLine) + ": ";
}

// The place the context is running, as "FILE:LINE: ", and its key.
std::string CurrentPlace(ODContext* pContext, std::string* pKey) {
    SSystem::SString strFile;
    SSystem::SString strLine;
    int32_t iPosition = 0;
    int32_t nLine = 0;
    if (pContext == nullptr ||
        pContext->GetCurrentSource(strFile, strLine, iPosition, nLine) != 0) {
        return std::string();
    }
    // The position goes into the key but not into the printed place, so two calls on the same line
    // are told apart. Without a place the key stays as it was.
    std::string place = PlaceText(strFile, nLine);
    *pKey += place + std::to_string(iPosition) + "|";
    return place;
}

// Opens the file only to see whether that works; the unique_ptr closes it again on return.
bool PathOpens(const char16_t* pwszPath) {
    std::unique_ptr<SSystem::SFileInterface> file(
        SSystem::vslOpenFile(pwszPath, SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ |
                                           SSystem::SFILE_OPEN_REGULAR_ONLY));
    return file != nullptr;
}

}  // namespace

void odReportLoadFailure(ODContext* pContext, const char* pszWhat, const char16_t* pwszPath,
                         const char* pszUnread) {
    std::string key = "load|";
    const std::string place = CurrentPlace(pContext, &key);
    const std::string path = Narrow(pwszPath);
    key += std::string(pszWhat) + "|" + path;
    // The check comes before PathOpens, so a load that fails again and again at one place tries
    // the file only for its first report.
    if (!FirstTime(key)) {
        return;
    }
    // The order matters: an empty path is answered before PathOpens is called, and pszUnread is
    // used only for a file that does open.
    const char* pszReason = path.empty()           ? "no file named"
                            : !PathOpens(pwszPath) ? "the file cannot be opened"
                            : pszUnread != nullptr ? pszUnread
                                                   : "the file's contents could not be read";
    Platform::DebugOutputFormat("%s%s: cannot load \"%s\": %s\n", place.c_str(), pszWhat,
                                path.c_str(), pszReason);
}

void odReportStreamLoadFailure(ODContext* pContext, const char* pszWhat, const char* pszReason) {
    std::string key = "stream|";
    const std::string place = CurrentPlace(pContext, &key);
    key += pszWhat;
    if (!FirstTime(key)) {
        return;
    }
    Platform::DebugOutputFormat("%s%s: cannot load from the stream: %s\n", place.c_str(), pszWhat,
                                pszReason);
}

void odReportDiscardedException(ODContext* pContext, const char16_t* pwszClass,
                                const char16_t* pwszMethod) {
    ODObject* pException = pContext != nullptr ? pContext->GetException() : nullptr;
    if (pException == nullptr) {
        return;
    }
    const std::string callback = Narrow(pwszClass) + "." + Narrow(pwszMethod);
    SSystem::SString strFile;
    SSystem::SString strLine;
    int32_t iPosition = 0;
    int32_t nLine = 0;
    std::string place;
    std::string key = "exception|";
    // This asks for the place of the error, not the one now running. With a place, the callback's
    // name is left out of the key, so one faulty line reached through two callbacks is reported
    // once.
    if (pContext->GetErrorSource(strFile, strLine, iPosition, nLine) == 0) {
        place = PlaceText(strFile, nLine);
        key += place + std::to_string(iPosition);
    } else {
        key += callback;
    }
    if (!FirstTime(key)) {
        return;
    }
    SSystem::SString strMessage;
    if (!pException->ToString(strMessage)) {
        strMessage.AssignText(pException->GetTypeName());
    }
    Platform::DebugOutputFormat("%sexception in %s, ignored: %s\n", place.c_str(), callback.c_str(),
                                Narrow(strMessage.GetText()).c_str());
}

void odForgetDebugReports() {
    std::lock_guard<std::mutex> lock(g_reportedLock);
    if (g_pReported != nullptr) {
        g_pReported->clear();
    }
}

}  // namespace Ondrel
