#include "patch/patch_stage.h"

#include <cstdint>
#include <cstdio>
#include <random>

#include "platform/core/error_code.h"
#include "platform/io/file.h"

namespace {

constexpr int kNameAttempts = 16;

uint64_t RandomWord() {
    static std::mt19937_64 s_generator{std::random_device{}()};
    return s_generator();
}

}  // namespace

EPatchStage::~EPatchStage() {
    if (m_bInstalled) {
        Rollback();
    }
    Discard();
}

std::string EPatchStage::NameBeside(const std::string& path, const char* pszSuffix) {
    const size_t slash = path.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    char name[40];
    std::snprintf(name, sizeof name, ".~qgx%016llx%s",
                  static_cast<unsigned long long>(RandomWord()), pszSuffix);
    return folder + name;
}

int EPatchStage::CreateTemporary(const char* pszTarget, ERawFile* pFile) {
    std::string target;
    if (pszTarget == nullptr || pFile == nullptr ||
        Platform::ResolvePath(pszTarget, &target) != Platform::kErrorSuccess) {
        return 1;
    }
    // The name is taken by a file made only when it is new (no file, link or
    // folder of that name), then opened as that file.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string temporary = NameBeside(target, ".tmp");
        Platform::FileHandle hNew = nullptr;
        const uint32_t error =
            Platform::CreateNewFileExact(temporary.c_str(), Platform::kFileAccessWrite, &hNew);
        if (error == Platform::kErrorFileExists || error == Platform::kErrorAlreadyExists) {
            continue;
        }
        if (error != Platform::kErrorSuccess) {
            return 1;
        }
        Platform::CloseFile(hNew);
        Entry entry;
        entry.target = target;
        entry.temporary = temporary;
        m_entries.push_back(entry);
        return pFile->Open(temporary.c_str(), VSL_FILE_CREATE | VSL_FILE_WRITE) == 0 ? 0 : 1;
    }
    return 1;
}

void EPatchStage::Stage() {
    if (!m_entries.empty() && m_entries.back().state == State::Writing) {
        m_entries.back().state = State::Staged;
    }
}

size_t EPatchStage::GetStagedCount() const {
    size_t count = 0;
    for (const Entry& entry : m_entries) {
        count += entry.state != State::Writing ? 1 : 0;
    }
    return count;
}

int EPatchStage::Install() {
    for (Entry& entry : m_entries) {
        if (entry.state != State::Staged) {
            continue;
        }
        // The new file and the old one trade names: the old one stays as the
        // backup under the temporary's name. Where names cannot be traded,
        // the old one moves to a backup name of its own.
        uint32_t error = Platform::ReplaceFile(entry.target.c_str(), entry.temporary.c_str(),
                                               entry.temporary.c_str());
        entry.backup = entry.temporary;
        if (error == Platform::kErrorInvalidFunction) {
            error = Platform::kErrorAlreadyExists;
        }
        for (int attempt = 0; attempt < kNameAttempts && error == Platform::kErrorAlreadyExists;
             ++attempt) {
            entry.backup = NameBeside(entry.target, ".bak");
            error = Platform::ReplaceFile(entry.target.c_str(), entry.temporary.c_str(),
                                          entry.backup.c_str());
        }
        if (error == Platform::kErrorFileNotFound) {
            // Nothing to replace: the file is new.
            entry.backup.clear();
            error = Platform::MoveFile(entry.temporary.c_str(), entry.target.c_str());
        }
        if (error != Platform::kErrorSuccess) {
            entry.backup.clear();
            Undo();
            Discard();
            return 1;
        }
        entry.state = State::Installed;
    }
    m_bInstalled = true;
    return 0;
}

void EPatchStage::Undo() {
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (it->state != State::Installed) {
            continue;
        }
        if (it->backup.empty()) {
            Platform::DeleteFile(it->target.c_str());
        } else {
            Platform::ReplaceFile(it->target.c_str(), it->backup.c_str(), nullptr);
        }
        // Nothing of this entry is left to remove.
        it->temporary.clear();
        it->backup.clear();
        it->state = State::Staged;
    }
}

void EPatchStage::Rollback() {
    if (!m_bInstalled) {
        return;
    }
    Undo();
    m_bInstalled = false;
    Discard();
}

void EPatchStage::Commit() {
    for (Entry& entry : m_entries) {
        if (entry.state == State::Installed && !entry.backup.empty()) {
            Platform::DeleteFile(entry.backup.c_str());
        }
    }
    m_entries.clear();
    m_bInstalled = false;
}

void EPatchStage::Discard() {
    if (m_bInstalled) {
        return;  // installed files are undone by Rollback or kept by Commit
    }
    for (const Entry& entry : m_entries) {
        if (entry.state != State::Installed && !entry.temporary.empty()) {
            Platform::DeleteFile(entry.temporary.c_str());
        }
    }
    m_entries.clear();
}
