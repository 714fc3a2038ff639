// The user-facing texts of the application environment: the replaceable
// confirmation texts (identifier and built-in bilingual default: the English
// segment tagged ESC "[en]", the Japanese one untagged, then an empty
// segment) and the fixed Japanese texts of the start-up sequence.
#pragma once

namespace SSystem::EnvironmentText {

// --- replaceable confirmations: identifiers and defaults ---
inline constexpr char16_t kIdConfirmUpdateApp[] = u"ID_CONFIRM_UPDATE_APP";
inline constexpr char16_t kConfirmUpdateApp[] =
    u"\x1b[en]Will you download following files;\n\n%(0)\0"
    u"以下の更新ファイルをダウンロードしますか？\n\n%(0)\0";

inline constexpr char16_t kIdConfirmDownload[] = u"ID_CONFIRM_DOWNLOAD";
inline constexpr char16_t kConfirmDownload[] =
    u"\x1b[en]Should download %(0) files (%(1)MB)\0"
    u"%(0) 個のファイルをローカルストレージにダウンロードする必要があります (%(1)MB)\0";

inline constexpr char16_t kIdConfirmDownloadAndCopy[] = u"ID_CONFIRM_DOWNLOAD_AND_COPY";
inline constexpr char16_t kConfirmDownloadAndCopy[] =
    u"\x1b[en]Should download or copy %(0) files (%(1)MB)\0"
    u"%(0) 個のファイルをローカルストレージにダウンロード及びコピーする必要があります (%(1)MB)\0";

inline constexpr char16_t kIdConfirmInitCopy[] = u"ID_CONFIRM_INIT_COPY";
inline constexpr char16_t kConfirmInitCopy[] =
    u"\x1b[en]Should copy %(0) files (%(1)MB)\0"
    u"%(0) 個のファイルをローカルストレージにコピーする必要があります (%(1)MB)\0";

inline constexpr char16_t kIdConfirmReqMemory[] = u"ID_CONFIRM_REQ_MEMORY";
inline constexpr char16_t kConfirmReqMemory[] =
    u"\x1b[en]Not enough memory to launch.\n(recommends : %(0) MB)\nWill you launch?\0"
    u"メモリの空き容量が不足しています。\n（推奨空きメモリサイズ：%(0) MB）\n起動しますか？\0";

inline constexpr char16_t kIdConfirmReqJITFeatures[] = u"ID_CONFIRM_REQ_JIT_FEATURES";
inline constexpr char16_t kConfirmReqJITFeatures[] =
    u"\x1b[en]Not recommended processor features.\n(Will not be enough performance to "
    u"run)\nWill you launch?\0"
    u"CPU が推奨環境の条件を満たしていません。\n（実行に十分なパフォーマンスが得られない可能性が"
    u"あります）\n起動しますか？\0";

// The built-in default of a replaceable text, or null for an unknown
// identifier.
const char16_t* FindDefaultText(const char16_t* pwszID);

// --- fixed texts (Japanese only) ---
inline constexpr char16_t kCheckingFiles[] = u"ファイルをチェックしています…";
inline constexpr char16_t kDownloadingFiles[] = u"ファイルをダウンロードしています…";
inline constexpr char16_t kDownloadingFile[] = u"ファイルをダウンロードしています… [";
inline constexpr char16_t kCopyingFile[] = u"ファイルをコピーしています… [";
inline constexpr char16_t kCheckingSuffix[] = u" ...";
inline constexpr char16_t kTransferSeparator[] = u"... ";
inline constexpr char16_t kKilobytes[] = u"[kb]";
inline constexpr char16_t kFileInfoFailed[] =
    u"ファイル情報をインターネットから取得出来ませんでした";
inline constexpr char16_t kTargetCreateFailed[] = u"書き出し先ファイルを作成出来ませんでした";
inline constexpr char16_t kDownloadFailed[] = u"ファイルのダウンロードが失敗しました";
inline constexpr char16_t kCopyFailed[] = u"ファイルのコピーが失敗しました";
inline constexpr char16_t kWriteFailed[] = u"ファイルの書き込みに失敗しました";
inline constexpr char16_t kEnvironmentLoadFailed[] = u"仮想マシン環境の読み込みに失敗しました";
inline constexpr char16_t kModuleLoadFailed[] = u"モジュールの読み込みに失敗しました";
inline constexpr char16_t kModuleInitFailed[] = u"モジュールの初期化に失敗しました";

}  // namespace SSystem::EnvironmentText
