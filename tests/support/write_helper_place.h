// A fresh folder per test where the write helper accepts a game's folder:
// strictly inside a place where games are installed. Run as root, the first
// of /srv, /mnt, /media and /opt that exists (where it really is); as
// another user, that user's home folder. Removed with everything in it when
// the test ends. Without such a place, Path() is empty (the test skips).
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace qgx_test {

class WriteHelperPlace {
public:
    WriteHelperPlace() {
        std::vector<std::filesystem::path> places;
        if (geteuid() == 0) {
            places = {"/srv", "/mnt", "/media", "/opt"};
        } else if (const passwd* user = getpwuid(getuid()); user != nullptr && user->pw_dir) {
            places = {user->pw_dir};
        }
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        const std::string stem = "qgx-write-helper-test." +
                                 (info != nullptr ? std::string(info->name()) : std::string("x"));
        std::random_device random;
        for (const std::filesystem::path& place : places) {
            std::error_code error;
            const std::filesystem::path real = std::filesystem::canonical(place, error);
            if (error || !std::filesystem::is_directory(real, error)) {
                continue;
            }
            const std::filesystem::path candidate = real / (stem + "-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate, error)) {
                m_path = candidate;
                return;
            }
        }
    }
    ~WriteHelperPlace() {
        std::error_code error;
        if (!m_path.empty()) {
            std::filesystem::remove_all(m_path, error);
        }
    }
    WriteHelperPlace(const WriteHelperPlace&) = delete;
    WriteHelperPlace& operator=(const WriteHelperPlace&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace qgx_test
