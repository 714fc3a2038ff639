// A fresh temporary folder per test, removed with everything in it when the
// test ends; and a registry folder of the test's own (QGX_REGISTRY_DIR).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace qgx_test {

class TempDirectory {
public:
    TempDirectory() {
        std::random_device random;
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string stem =
            info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "qgx";
        for (char& c : stem) {
            if (c == '/') {
                c = '_';
            }
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::filesystem::path candidate =
                std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error)) {
                m_path = candidate;
                return;
            }
        }
        ADD_FAILURE() << "cannot make a temporary folder";
    }
    ~TempDirectory() {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    // The path of an entry inside the folder.
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// Points QGX_REGISTRY_DIR at a temporary folder for the life of the object.
class ScopedRegistryDirectory {
public:
    ScopedRegistryDirectory() {
        const char* old = std::getenv("QGX_REGISTRY_DIR");
        m_hadOld = old != nullptr;
        if (m_hadOld) {
            m_old = old;
        }
        m_path = (m_folder.Path() / "registry").string();
        setenv("QGX_REGISTRY_DIR", m_path.c_str(), 1);
    }
    ~ScopedRegistryDirectory() {
        if (m_hadOld) {
            setenv("QGX_REGISTRY_DIR", m_old.c_str(), 1);
        } else {
            unsetenv("QGX_REGISTRY_DIR");
        }
    }
    ScopedRegistryDirectory(const ScopedRegistryDirectory&) = delete;
    ScopedRegistryDirectory& operator=(const ScopedRegistryDirectory&) = delete;

    // The registry folder (not made until the first change).
    const std::string& Path() const { return m_path; }
    std::string HivePath(const char* rootName) const { return m_path + "/" + rootName + ".reg"; }

private:
    TempDirectory m_folder;
    std::string m_path;
    std::string m_old;
    bool m_hadOld = false;
};

}  // namespace qgx_test
