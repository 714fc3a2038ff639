// The fixed texts and names of the patch program. Narrow texts are in the
// system's ANSI code page (UTF-8 on this system).
#pragma once

namespace PatchTexts {

// The product.
inline constexpr char kProductTitle[] = "Quillmere";
inline constexpr char kVersion[] = "1.02";

// The game's uninstall key (under the local machine's root key) and the
// values the program reads and writes.
inline constexpr char kUninstallKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmere";
inline constexpr char kInstallLocation[] = "InstallLocation";
inline constexpr char kDisplayVersion[] = "DisplayVersion";

// The patch archive among the program's resources: its type and name, and
// the language the program's resources are made in.
inline constexpr char kArchiveType[] = "RT_RCDATA";
inline constexpr char kArchiveName[] = "IDR_ARCHIVE";
inline constexpr unsigned kResourceLanguage = 1041;

// The section of the program file that holds its resource image.
inline constexpr char kResourceSection[] = ".qgx.rsrc";

// The install log of a folder.
inline constexpr char kInstallLogName[] = "uninst.log";

// Dialog texts.
inline constexpr char kAboutCommandText[] = "Quillmereパッチのバージョン";
inline constexpr char kGroupText[] = "Quillmere - 修正プログラム 1.02";
inline constexpr char kAboutVersionText[] = "Quillmere version 1.02";
inline constexpr char kAboutNoticeText[] = "Copyright (C) 2003 Quillmere Works";
inline constexpr char kAppPlaceholder[] = "%APP%";

// Messages.
inline constexpr char kNotInstalled[] = "Quillmereはインストールされていません。";
inline constexpr char kNoPatchData[] = "パッチデータが見つかりません。";
inline constexpr char kPatchFailed[] = "パッチ適用中にエラーが発生しました。";
inline constexpr char kPatchApplied[] = "パッチを適用しました。";

// The program's version resource (independent of the version it writes).
inline constexpr char kFileDescription[] = "Patch 1.03";
inline constexpr char kFileVersion[] = "1, 0, 0, 1";
inline constexpr char kInternalName[] = "Patch";
inline constexpr char kProductVersion[] = "1, 0, 0, 1";

}  // namespace PatchTexts
