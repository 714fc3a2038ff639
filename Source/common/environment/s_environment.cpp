// The environment file, the settings, the macros, the environment strings
// and texts.
#include "common/environment/s_environment.h"

#include "common/base/vsl_result.h"
#include "common/environment/s_environment_texts.h"
#include "common/environment/s_shell_dialogs.h"
#include "common/system/s_file.h"

// Builds an application's settings from an XML document and hands them out again as flags, sizes,
// macros and texts. ApplyEnvironment walks the root's children and passes each to the Read method
// for its tag, which fills the members that the getters return; value queries go back to the kept
// document and expand macros in a copy. Reset empties the macro table, and the constructor calls
// it, so SetDefaultMacros has to run again before a document that uses those macros is applied.
// The progress methods forward to an embedded dialog.
VSL_IMPLEMENT_DYNAMIC(SSystem::SEnvironment, "SSystem::SEnvironment",
                      SSystem::SEnvironmentInterface, SSystem::SProgressiveUserInterface)

namespace SSystem {

namespace {

// A missing attribute takes the default's text, so the default must itself be the word true to
// count as true. Other values, such as "1", count as false.
bool IsTrue(const SXMLDocument& element, const char16_t* pwszName, const char16_t* pwszDefault) {
    return element.GetAttribute(pwszName, pwszDefault) == u"true";
}

// One word of a feature list and the bits it stands for; a mask may hold several bits or none.
struct FeatureWord {
    const char16_t* m_pwszName;
    uint64_t m_nMask;
};

// The SSE masks contain those of the lesser sets: sse3 is 0x3A, which includes sse2 (0x1A), sse
// (0x0A) and mmx (0x02), so naming the highest is enough. The word 486 adds no bits and by itself
// gives a mask of 0.
constexpr FeatureWord kJITWords[] = {
    {u"486", 0},
    {u"all", ~uint64_t(0)},
    {u"mmx", SEnvironment::jitFeatureMMX},
    {u"sse", SEnvironment::jitFeatureSSE},
    {u"sse2", SEnvironment::jitFeatureSSE2},
    {u"sse3", SEnvironment::jitFeatureSSE3},
};

// Here each word is one separate bit and implies no other: "simd64 simd128" gives 32 + 64 = 96.
constexpr FeatureWord kRequirementWords[] = {
    {u"saturation", SEnvironment::reqFeatureSaturation},
    {u"float", SEnvironment::reqFeatureFloat},
    {u"simd64", SEnvironment::reqFeatureSimd64},
    {u"simd128", SEnvironment::reqFeatureSimd128},
};

// The OR of the masks of the words of the text that the table names
// (ASCII case ignored); words are runs of characters above U+0020.
template <size_t N>
uint64_t ParseFeatureWords(const SString& strText, const FeatureWord (&table)[N]) {
    // Words that the table lacks add nothing, and an empty text gives 0. With the JIT table, "mmx
    // foo sse" gives 0x02 | 0x0A = 0x0A.
    uint64_t nMask = 0;
    const char16_t* p = strText.GetText();
    while (*p != 0) {
        // The terminator is also not above U+0020, so without the test for 0 this loop would run
        // past the end of the text.
        while (*p != 0 && *p <= u' ') {
            ++p;
        }
        const char16_t* pStart = p;
        while (*p != 0 && *p > u' ') {
            ++p;
        }
        // An empty word means that only blanks were left before the terminator.
        if (p == pStart) {
            break;
        }
        SString strWord = SString::FromPart(pStart, int(p - pStart));
        for (const FeatureWord& word : table) {
            if (strWord.CompareTextNoCase(word.m_pwszName) == 0) {
                nMask |= word.m_nMask;
            }
        }
    }
    return nMask;
}

}  // namespace

// ---------------------------------------------------------------------------
// construction and defaults

SEnvironment::SEnvironment() {
    // Reset is virtual, but during construction this class's version runs even when a derived
    // class overrides it.
    Reset();
}

SEnvironment::~SEnvironment() {
    // A destroyed environment never stays the process's default.
    if (SEnvironmentInterface::m_pDefault == this) {
        SEnvironmentInterface::m_pDefault = nullptr;
    }
    m_pDynamicRoot = nullptr;
    m_dynamic.RemoveAll();
    m_pending.RemoveAll();
    // Without this explicit step the members would be destroyed in reverse order of declaration,
    // and m_fragmentOpeners would go before the mounts whose files use it.
    m_mounts.RemoveAll();
    delete m_pSaveDirectory;
    m_pSaveDirectory = nullptr;
    m_fragmentOpeners.RemoveAll();
}

// The values set here repeat the member initializers in the header; a changed default has to be
// changed in both places. The embedded progress dialog is not touched.
void SEnvironment::Reset() {
    m_docEnvironment.RemoveAll();
    m_docDownloaded.RemoveAll();
    m_docDynamic.RemoveAll();
    m_pDynamicRoot = nullptr;
    m_macros.RemoveAll();
    // Mounts go before the fragment-directory openers that their files use.
    m_mounts.RemoveAll();
    m_pending.RemoveAll();
    m_dynamic.RemoveAll();
    delete m_pSaveDirectory;
    m_pSaveDirectory = nullptr;
    m_bHasSaveDirectory = 0;
    m_fragmentOpeners.RemoveAll();
    m_bJITCompiler = 0;
    m_bJITBoundary = 1;
    m_bAcceptAllWrites = 0;
    m_nJITFeatures = jitFeatureAll;
    m_nMaxHeapBlock = 8192;
    m_nHeapSize = 0xFF00;
    m_nInitStackSize = 4096;
    m_nRequiredMemory = 0;
    m_nRequiredFeatures = 0;
    m_bHasUpdate = 0;
    m_bAutoCheck = 0;
    m_bNoConfirm = 0;
    m_bMustUpdate = 0;
    m_nVersion = 0;
    m_strVersionsURL.AssignText(u"");
    m_strUpdateCommand.AssignText(u"");
    m_strDynamicPath.AssignText(u"");
}

// ---------------------------------------------------------------------------
// settings

bool SEnvironment::GetEnvironmentString(SString& strValue, const char16_t* pwszPath) {
    // When the path is not found, strValue keeps its old content and the result is false.
    const SString* pText = m_docEnvironment.FindPathText(pwszPath);
    if (pText == nullptr) {
        return false;
    }
    // Macros are expanded in the caller's copy, so the document keeps its text as written and a
    // later query sees macro values changed since.
    strValue.Assign(*pText);
    ExpandMacros(strValue);
    return true;
}

void SEnvironment::GetApplicationName(SString& strName) {
    strName.Assign(m_strApplicationName);
}

void SEnvironment::SetApplicationName(const char16_t* pwszName) {
    m_strApplicationName.AssignText(pwszName != nullptr ? pwszName : u"");
}

bool SEnvironment::IsEnabledMirel2JITCompiler() {
    return m_bJITCompiler != 0;
}

void SEnvironment::EnableMirel2JITCompiler(bool bEnable) {
    m_bJITCompiler = bEnable ? 1 : 0;
}

bool SEnvironment::IsEnabledMirel2JITBoundary() {
    return m_bJITBoundary != 0;
}

void SEnvironment::EnableMirel2JITBoundary(bool bEnable) {
    m_bJITBoundary = bEnable ? 1 : 0;
}

uint64_t SEnvironment::GetJITProcessorFeatures() {
    return m_nJITFeatures;
}

uint32_t SEnvironment::GetMaxHeapBlock() {
    return m_nMaxHeapBlock;
}

void SEnvironment::SetMaxHeapBlock(uint32_t nBytes) {
    m_nMaxHeapBlock = nBytes;
}

uint32_t SEnvironment::GetHeapSize() {
    return m_nHeapSize;
}

void SEnvironment::SetHeapSize(uint32_t nBytes) {
    m_nHeapSize = nBytes;
}

uint32_t SEnvironment::GetInitStackSize() {
    return m_nInitStackSize;
}

void SEnvironment::SetInitStackSize(uint32_t nBytes) {
    m_nInitStackSize = nBytes;
}

bool SEnvironment::CanOpenAllFileForWriting() {
    return m_bAcceptAllWrites != 0;
}

void SEnvironment::AcceptAllFileForWriting(bool bAccept) {
    m_bAcceptAllWrites = bAccept ? 1 : 0;
}

const SString& SEnvironment::GetBaseDirectory() {
    return m_strBaseDirectory;
}

void SEnvironment::SetBaseDirectory(const char16_t* pwszDirectory) {
    m_strBaseDirectory.AssignText(pwszDirectory != nullptr ? pwszDirectory : u"");
}

SString& SEnvironment::GetFullPath(SString& strFull, const char16_t* pwszPath) {
    strFull = m_strBaseDirectory.CombinePath(pwszPath, u'\\');
    return strFull;
}

// ---------------------------------------------------------------------------
// macros

void SEnvironment::SetMacro(const char16_t* pwszName, const char16_t* pwszValue) {
    if (pwszName == nullptr) {
        return;
    }
    m_macros.SetAt(pwszName, new SString(pwszValue != nullptr ? pwszValue : u""));
}

void SEnvironment::SetDefaultMacros() {
    SString strFolder;
    // A failed lookup leaves the text empty.
    SFile::GetDefaultDirectory(strFolder, u"Current", nullptr);
    SetMacro(u"CURRENT", strFolder);
    // Cleared before each further lookup so that a failed one cannot pass the previous folder on
    // to the next macro.
    strFolder.AssignText(u"");
    SFile::GetDefaultDirectory(strFolder, u"Windows", nullptr);
    SetMacro(u"SYSTEM", strFolder);
    // The system folder's drive: this file system has one root and no drive
    // letters, so the drive part is empty and "$(SYSDRV)\x" names "/x".
    SetMacro(u"SYSDRV", u"");
    strFolder.AssignText(u"");
    SFile::GetDefaultDirectory(strFolder, u"AppData", nullptr);
    SetMacro(u"APPDATA", strFolder);
    strFolder.AssignText(u"");
    SFile::GetDefaultDirectory(strFolder, u"UserDocuments", nullptr);
    SetMacro(u"DOCUMENTS", strFolder);
}

// Works from left to right in one pass. In "$(CURRENT)\a" nOpen is 0 and nClose is 9, so the name
// is the 7 characters from position 2.
void SEnvironment::ExpandMacros(SString& str) {
    int p = 0;
    for (;;) {
        int nOpen = str.Find(u"$(", p);
        if (nOpen < 0) {
            return;
        }
        int nClose = str.FindChar(u')', nOpen + 2);
        if (nClose < 0) {
            return;
        }
        SString strName = str.Middle(nOpen + 2, nClose - nOpen - 2);
        const SString* pValue = m_macros.Lookup(strName.GetText());
        if (pValue == nullptr) {
            // An unknown macro stays in the text, and the search goes on behind its closing
            // parenthesis.
            p = nClose + 1;
            continue;
        }
        SString strResult = str.Left(nOpen);
        strResult.Append(*pValue);
        // The search resumes behind the inserted value, so a macro reference inside a value is not
        // expanded. This also keeps a macro that names itself from looping forever.
        p = int(strResult.GetLength());
        strResult.Append(str.Middle(nClose + 1));
        str = std::move(strResult);
    }
}

// ---------------------------------------------------------------------------
// texts

SString& SEnvironment::GetText(SString& strText, const char16_t* pwszID,
                               const char16_t* pwszDefault) {
    // The two prefixes match the root elements that ApplyEnvironment accepts, tried in the same
    // order. The default is used only when neither path has a text, and macros in it are not
    // expanded.
    SString strPath(u"script\\text\\");
    strPath.AppendText(pwszID != nullptr ? pwszID : u"");
    if (GetEnvironmentString(strText, strPath)) {
        return strText;
    }
    strPath.AssignText(u"nivolen\\text\\");
    strPath.AppendText(pwszID != nullptr ? pwszID : u"");
    if (GetEnvironmentString(strText, strPath)) {
        return strText;
    }
    strText.AssignText(pwszDefault != nullptr ? pwszDefault : u"");
    return strText;
}

SString& SEnvironment::LoadText(SString& strText, const char16_t* pwszID,
                                const char16_t* pwszValue0, const char16_t* pwszValue1) {
    const char16_t* pDefault = SelectLanguageText(EnvironmentText::FindDefaultText(pwszID));
    GetText(strText, pwszID, pDefault);
    // This text is returned with its placeholders and backslash-n sequences still in it, so the
    // caller has to fill them in.
    if (SString(pwszID != nullptr ? pwszID : u"") == EnvironmentText::kIdConfirmReqJITFeatures) {
        return strText;
    }
    STextPair pairs[] = {
        {u"%(0)", pwszValue0 != nullptr ? pwszValue0 : u""},
        {u"%(1)", pwszValue1 != nullptr ? pwszValue1 : u""},
        {u"\\n", u"\n"},
    };
    vslSortTextPairs(pairs, 3);
    strText = strText.ReplaceByTable(pairs, 3);
    return strText;
}

// ---------------------------------------------------------------------------
// the environment file

int SEnvironment::LoadEnvironment(SFileInterface* pStream, SParserErrorInterface* pSink) {
    // The result does not stop the next step: whatever the parser put into the document is applied
    // even after an error.
    int nResult = m_docEnvironment.Read(pStream, pSink);
    ApplyEnvironment(m_docEnvironment);
    return nResult;
}

void SEnvironment::ApplyEnvironment(SXMLDocument& document) {
    // A "script" root wins over a "nivolen" one, which is then not read. With neither, nothing is
    // applied and no default save directory is set.
    SXMLDocument* pRoot = document.GetChildElement(u"script");
    if (pRoot == nullptr) {
        pRoot = document.GetChildElement(u"nivolen");
    }
    if (pRoot == nullptr) {
        return;
    }
    // Elements are applied in document order; an element's operation may
    // not change the root's children.
    for (uint32_t i = 0; i < pRoot->GetChildCount(); ++i) {
        SXMLDocument* pChild = pRoot->GetChildAt(i);
        if (pChild == nullptr) {
            continue;
        }
        const SString& strTag = pChild->GetTag();
        if (strTag == u"save_dir") {
            ReadSaveDirElement(*pChild);
        } else if (strTag == u"file") {
            ReadFileElement(*pChild);
        } else if (strTag == u"archive") {
            ReadArchiveElement(*pChild);
        } else if (strTag == u"display") {
            ReadDisplayElement(*pChild);
        } else if (strTag == u"vm") {
            ReadVMElement(*pChild);
        } else if (strTag == u"update") {
            ReadUpdateElement(*pChild);
        } else if (strTag == u"requirement") {
            ReadRequirementElement(*pChild);
        } else {
            ReadOtherElement(*pChild);
        }
    }
    // Done after the loop so that a save_dir element anywhere in the document takes precedence
    // over the current directory.
    if (m_pSaveDirectory == nullptr) {
        SString strPath(u"$(CURRENT)");
        ExpandMacros(strPath);
        SetSaveDirectory(CreateDirectoryOpener(strPath, false, -1));
    }
    // Only an offset opener has a base directory that can be created here; another kind of opener
    // is left as it is.
    if (auto* pOffset = vslDynamicCast<SOffsetFileOpener>(m_pSaveDirectory)) {
        SString strBase = pOffset->GetBaseDirectory();
        CreateDirectoryPath(strBase);
        SArray<uint8_t> bytes;
        const char* pszBase = reinterpret_cast<const char*>(strBase.ToAnsi(bytes));
        vslTrace("create save directory '%s'\n", pszBase != nullptr ? pszBase : "");
    }
    m_strDynamicPath = pRoot->GetAttribute(u"dynamic_env", u"");
    if (m_strDynamicPath.IsEmpty()) {
        return;
    }
    if (m_docDynamic.LoadFile(m_strDynamicPath, m_docDynamic.GetErrorSink()) != 0) {
        SArray<uint8_t> bytes;
        const char* pszPath = reinterpret_cast<const char*>(m_strDynamicPath.ToAnsi(bytes));
        vslDebugPrintf("failed to load dynamic environment '%s'\n",
                       pszPath != nullptr ? pszPath : "");
    }
    // The root is made even when the load failed, so the loop below has an element to walk. The
    // pointer belongs to m_docDynamic and is void once that document is emptied, which is why
    // Reset clears both.
    m_pDynamicRoot = m_docDynamic.GetOrCreateElement(u"nivolen");
    for (uint32_t i = 0; i < m_pDynamicRoot->GetChildCount(); ++i) {
        SXMLDocument* pChild = m_pDynamicRoot->GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != SXMLDocument::nodeElement) {
            continue;
        }
        // A dynamic document can only add archives: other known tags, such as save_dir or vm, go
        // to ReadOtherElement here and change no setting.
        if (pChild->GetTag() == u"archive") {
            ReadArchiveElement(*pChild);
        } else {
            ReadOtherElement(*pChild);
        }
    }
}

void SEnvironment::ReadDisplayElement(SXMLDocument& element) {
    // A display element without a caption empties the name, even one set earlier through
    // SetApplicationName.
    m_strApplicationName = element.GetAttribute(u"caption", u"");
}

void SEnvironment::ReadVMElement(SXMLDocument& element) {
    // Without these two attributes a vm element turns the compiler on and the boundary off, the
    // opposite of the values that Reset sets.
    m_bJITCompiler = IsTrue(element, u"jit_compiler", u"true") ? 1 : 0;
    m_bJITBoundary = IsTrue(element, u"jit_boundary", u"false") ? 1 : 0;
    // Sizes wrap to 32 bits as the settings do.
    m_nMaxHeapBlock = uint32_t(element.GetAttributeInteger(u"max_heap_block", m_nMaxHeapBlock));
    // The attribute counts units of 1024 bytes, unlike max_heap_block, which is taken as it
    // stands. The current size goes through the same unit and is rounded down: 0xFF00 (65280)
    // becomes 63, then 64512. Multiplying as unsigned keeps a huge value from overflowing a signed
    // integer.
    m_nHeapSize =
        uint32_t(uint64_t(element.GetAttributeInteger(u"heap_size", m_nHeapSize / 1024)) * 1024);
    m_nInitStackSize = uint32_t(
        uint64_t(element.GetAttributeInteger(u"init_stack_size", m_nInitStackSize / 1024)) * 1024);
    // With the compiler off the x86 attribute is not read and the feature mask keeps its former
    // value.
    if (m_bJITCompiler == 0) {
        return;
    }
    // Set first so that the words of an earlier vm element do not linger. A missing x86 attribute
    // allows all features, while an empty one allows none.
    m_nJITFeatures = jitFeatureAll;
    if (const SString* pWords = element.FindAttribute(u"x86")) {
        m_nJITFeatures = ParseFeatureWords(*pWords, kJITWords);
    }
}

void SEnvironment::ReadUpdateElement(SXMLDocument& element) {
    m_nVersion = element.GetAttributeInteger(u"version", 0);
    SString strURL = element.GetAttribute(u"url", u"");
    SString strCommand = element.GetAttribute(u"cmd", u"");
    m_bHasUpdate = strURL.IsEmpty() ? 0 : 1;
    m_bAutoCheck = IsTrue(element, u"auto_check", u"false") ? 1 : 0;
    m_bNoConfirm = IsTrue(element, u"no_confirm", u"false") ? 1 : 0;
    m_bMustUpdate = IsTrue(element, u"must_update", u"false") ? 1 : 0;
    SString strVersion = SString::FromInteger(m_nVersion);
    STextPair pairs[] = {
        {u"%(url)", strURL.GetText()},
        {u"%(version)", strVersion.GetText()},
    };
    vslSortTextPairs(pairs, 2);
    m_strUpdateCommand = strCommand.ReplaceByTable(pairs, 2);
    // The pairs point into strURL's text, so it may be moved away only after ReplaceByTable has
    // used them.
    m_strVersionsURL = std::move(strURL);
    ExpandMacros(m_strVersionsURL);
    // Expanded after the placeholders are filled in, so macros that came in with the URL are
    // resolved in the command too.
    ExpandMacros(m_strUpdateCommand);
}

void SEnvironment::ReadRequirementElement(SXMLDocument& element) {
    m_nRequiredMemory = uint32_t(element.GetAttributeInteger(u"memory", 0));
    // Cleared first so that an element without cpu_features drops the requirements of an earlier
    // one.
    m_nRequiredFeatures = 0;
    if (const SString* pWords = element.FindAttribute(u"cpu_features")) {
        // The largest mask in the requirement table is 64, so narrowing to 32 bits loses nothing.
        m_nRequiredFeatures = uint32_t(ParseFeatureWords(*pWords, kRequirementWords));
    }
}

// Does nothing here; an override receives the children with tags that ApplyEnvironment does not
// know, and the dynamic document's elements other than archives.
void SEnvironment::ReadOtherElement(SXMLDocument&) {}

// ---------------------------------------------------------------------------
// the progress interface

int SEnvironment::Create() {
    // This and the methods below return the embedded dialog's own results, so the environment can
    // itself be passed wherever a progress interface is wanted.
    return m_progress.Create();
}

void SEnvironment::Close() {
    m_progress.Close();
}

int SEnvironment::SetCaption(const char16_t* pszCaption) {
    return m_progress.SetCaption(pszCaption);
}

int SEnvironment::SetMessage(const char16_t* pszMessage) {
    return m_progress.SetMessage(pszMessage);
}

int SEnvironment::SetStatus(uint32_t nDone, uint32_t nTotal) {
    return m_progress.SetStatus(nDone, nTotal);
}

bool SEnvironment::IsCanceled() {
    return m_progress.IsCanceled();
}

int SEnvironment::Confirm(const char16_t* pszText, const char16_t* pszCaption, int nKind) {
    return m_progress.Confirm(pszText, pszCaption, nKind);
}

}  // namespace SSystem
