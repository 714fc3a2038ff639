// Helpers of the skin tests: skin archives written in memory with the
// archive writer, PNG pieces of solid colours, and a parent that records
// the commands its children send.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/sprite/mglx_skin_manager.h"
#include "common/sprite/mglx_sprite.h"
#include "common/environment/mgl_archive_file.h"
#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/system/s_byte_buffer.h"
#include "support/artefact_png.h"

namespace skin_test {

using Bytes = std::vector<uint8_t>;

inline Bytes TextBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A PNG of a solid colour (0xAARRGGBB, opaque or clear) with a one-pixel
// frame of another colour when given.
inline Bytes SolidPng(int32_t w, int32_t h, uint32_t argb, uint32_t argbFrame = 0) {
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * h, argb);
    if (argbFrame != 0) {
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                if (x == 0 || y == 0 || x == w - 1 || y == h - 1) {
                    pixels[static_cast<size_t>(y) * w + x] = argbFrame;
                }
            }
        }
    }
    return qgx_test::EncodeArtefactPng(pixels, w, h);
}

// A plain archive of the entries (at its root) in a memory file; null when
// it could not be written. The caller owns the file.
inline SSystem::SSmartBuffer* WriteSkinArchive(
    const std::vector<std::pair<std::string, Bytes>>& files) {
    using Orvix::MGLArchiveFile;
    auto* pFile = new SSystem::SSmartBuffer();
    MGLArchiveFile::Directory root;
    for (const auto& [name, data] : files) {
        MGLArchiveFile::FILE_INFO info{};
        info.SetAttributes(0);
        info.SetEncoding(MGLArchiveFile::encodeRaw);
        info.SetExtraLength(0);
        root.AddEntry(name.c_str(), info, nullptr);
    }
    {
        MGLArchiveFile archive;
        bool bOk = archive.Open(pFile, false, 0x85, &root) == 0;
        for (const auto& [name, data] : files) {
            bOk = bOk && archive.DescendFile(SSystem::SString(name.c_str()), nullptr, 1) == 0 &&
                  archive.Write(data.data(), uint32_t(data.size())) == data.size() &&
                  archive.AscendFile() == 0;
        }
        bOk = archive.Close() == 0 && bOk;
        if (!bOk) {
            delete pFile;
            return nullptr;
        }
    }
    pFile->Seek(0, SSystem::SFILE_SEEK_BEGIN);
    return pFile;
}

// Reads a skin written from the entries; 0 on success.
inline int ReadSkin(MirelGL::MGLSkinManager& manager,
                    const std::vector<std::pair<std::string, Bytes>>& files, bool bStatic) {
    MirelGL::RegisterStandardImageCodecs();
    SSystem::SSmartBuffer* pFile = WriteSkinArchive(files);
    if (pFile == nullptr) {
        return -1;
    }
    const int n = manager.ReadSkinFile(pFile, bStatic);
    delete pFile;
    return n;
}

// One command a sprite received.
struct Command {
    std::string name;
    int64_t nParam;
    int64_t nCode;
    bool bOverwritable;
};

inline std::string Narrow(const SSystem::SString& s) {
    std::string out;
    for (const char16_t* p = s.GetText(); *p != 0; ++p) {
        out.push_back(static_cast<char>(*p));
    }
    return out;
}

// A parent that keeps every command it receives (and does not pass it on).
class CommandSprite : public MirelGL::MGLSprite {
public:
    std::vector<Command> m_commands;
    bool OnCommand(const SSystem::SString& strName, int64_t nParam, int64_t nCode, int32_t,
                   bool bOverwritable) override {
        m_commands.push_back(Command{Narrow(strName), nParam, nCode, bOverwritable});
        return true;
    }
};

}  // namespace skin_test
