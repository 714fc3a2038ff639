#include "platform/core/backend_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/io/child_process.h"
#include "platform/ui/dialog_service.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;

constexpr char kCurlEntry[] = "qgxPlatformCurlFunctions";

// Puts the ordinary search back when the test ends.
class ScopedModuleFolder {
public:
    explicit ScopedModuleFolder(const std::string& folder) {
        Platform::SetBackendModuleFolderForTesting(folder);
    }
    ~ScopedModuleFolder() { Platform::SetBackendModuleFolderForTesting({}); }
};

std::string ModuleSearchProgramFolder() {
    return fs::canonical("/proc/self/exe").parent_path().string();
}

// The file that a loaded module's entry lives in.
std::string ModuleFileOfEntry(void* entry) {
    Dl_info info{};
    return entry != nullptr && ::dladdr(entry, &info) != 0 && info.dli_fname != nullptr
               ? info.dli_fname
               : "";
}

// The curl module of this tree, which every build has.
fs::path TreeCurlModule() {
    return Platform::BackendModulePath("curl");
}

void WriteBrokenModule(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "not a library\n";
}

void CopyModule(const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(TreeCurlModule(), to, fs::copy_options::overwrite_existing);
}

// Beside the program, the tree's module folder that the program was built
// with (lib/ of the tree, reached from tests/), the installed layout relative
// to the program, then the installed folder.
TEST(BackendModule, SearchOrderIsProgramBuiltInInstalledLayoutThenInstalledFolder) {
    qgx_test::ScopedEnvironmentVariable noVariable("QGX_BACKEND_MODULE_DIR", nullptr);
    std::vector<std::string> folders = Platform::BackendModuleFolders();
    const std::string program = ModuleSearchProgramFolder();
    std::vector<std::string> expected = {
        program,
        (fs::path(QGX_TEST_BINARY_DIR) / ".." / "lib").lexically_normal().string(),
        (fs::path(program) / QGX_TEST_INSTALLED_MODULE_FROM_PROGRAM).lexically_normal().string(),
        QGX_TEST_INSTALLED_MODULE_DIR,
    };
    for (std::string& folder : expected) {
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
    }
    ASSERT_EQ(folders.size(), expected.size());
    EXPECT_EQ(folders[0], expected[0]);
    EXPECT_TRUE(fs::equivalent(folders[1], expected[1])) << folders[1];
    EXPECT_EQ(folders[2], expected[2]);
    EXPECT_EQ(folders[3], expected[3]);
    for (const std::string& folder : folders) {
        EXPECT_TRUE(fs::path(folder).is_absolute()) << folder;
        EXPECT_EQ(folder.find("/../"), std::string::npos) << folder;
    }
    EXPECT_EQ(Platform::BackendModulePath("curl"), folders[1] + "/libqgx_platform_curl.so");
    if (Platform::DialogServiceHasGtk()) {
        EXPECT_EQ(Platform::BackendModulePath("gtk"), folders[1] + "/libqgx_platform_gtk.so");
    }
    EXPECT_EQ(Platform::BackendModulePath("nonexistent"), "");
}

TEST(BackendModule, LoadsOnceAndFindsTheEntry) {
    std::string error;
    void* first = Platform::FindBackendModuleEntry("curl", kCurlEntry, &error);
    ASSERT_NE(first, nullptr) << error;
    EXPECT_EQ(Platform::FindBackendModuleEntry("curl", kCurlEntry), first);
    EXPECT_EQ(ModuleFileOfEntry(first), TreeCurlModule().string());
}

// QGX_BACKEND_MODULE_DIR replaces the search: a module is taken from there
// alone, and one missing there is not looked for elsewhere.
TEST(BackendModule, VariableFolderIsSearchedAlone) {
    qgx_test::TempDirectory temp;
    const fs::path chosen = temp.Path() / "chosen";
    CopyModule(chosen / "libqgx_platform_curl.so");
    {
        qgx_test::ScopedEnvironmentVariable variable("QGX_BACKEND_MODULE_DIR",
                                                     (chosen.string() + "/").c_str());
        EXPECT_EQ(Platform::BackendModuleFolders(), std::vector<std::string>{chosen.string()});
        std::string error;
        void* entry = Platform::FindBackendModuleEntry("curl", kCurlEntry, &error);
        ASSERT_NE(entry, nullptr) << error;
        EXPECT_EQ(ModuleFileOfEntry(entry), (chosen / "libqgx_platform_curl.so").string());

        void* gone = Platform::FindBackendModuleEntry("x11", "qgxPlatformX11Open", &error);
        EXPECT_EQ(gone, nullptr);
        EXPECT_NE(error.find("libqgx_platform_x11.so"), std::string::npos) << error;
        EXPECT_NE(error.find("no such file"), std::string::npos) << error;
        EXPECT_NE(error.find("(" + chosen.string() + ")"), std::string::npos) << error;
    }
    {
        // A relative folder is taken from the current folder; empty is unset.
        qgx_test::ScopedEnvironmentVariable variable("QGX_BACKEND_MODULE_DIR", "relative/./x");
        EXPECT_EQ(Platform::BackendModuleFolders(),
                  std::vector<std::string>{(fs::current_path() / "relative/x").string()});
    }
    {
        qgx_test::ScopedEnvironmentVariable variable("QGX_BACKEND_MODULE_DIR", "");
        EXPECT_EQ(Platform::BackendModuleFolders().size(), 4u);
    }
}

TEST(BackendModule, WhatCannotBeLoadedIsNamedAndGivesNull) {
    qgx_test::TempDirectory temp;
    // Not a shared object at all, under a module's name.
    WriteBrokenModule(temp.Path() / "libqgx_platform_broken.so");
    struct Case {
        const char* folder;  // null: the ordinary search; "temp": the temporary folder
        const char* name;
        const char* entry;
        std::vector<std::string> said;  // parts of the error
    };
    const std::string folder = "(" + temp.Path().string() + ")";
    const std::string searched = "(folders searched: " + temp.Path().string() + ")";
    const Case cases[] = {
        {nullptr, "nonexistent", "qgxEntry", {"libqgx_platform_nonexistent.so", "no such file"}},
        {nullptr, "curl", "qgxNoSuchEntry", {"libqgx_platform_curl.so: no entry qgxNoSuchEntry"}},
        {nullptr, "", "qgxEntry", {"no module"}},
        {nullptr, nullptr, "qgxEntry", {"no module"}},
        {nullptr, "curl", "", {"no module"}},
        {nullptr, "curl", nullptr, {"no module"}},
        // A module already loaded from the ordinary folder is not taken from
        // another one.
        {"temp", "curl", kCurlEntry, {"libqgx_platform_curl.so", "no such file", folder}},
        // The loader's own reason, with the file's path.
        {"temp",
         "broken",
         "qgxEntry",
         {"libqgx_platform_broken.so cannot be loaded: ",
          (temp.Path() / "libqgx_platform_broken.so").string() + ": ", searched}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name != nullptr ? c.name : "(null)") + " " +
                     (c.entry != nullptr ? c.entry : "(null)"));
        ScopedModuleFolder scoped(c.folder != nullptr ? temp.Path().string() : std::string());
        std::string error;
        EXPECT_EQ(Platform::FindBackendModuleEntry(c.name, c.entry, &error), nullptr);
        for (const std::string& part : c.said) {
            EXPECT_NE(error.find(part), std::string::npos) << part << " in " << error;
        }
    }
    // Failures are not kept: the ordinary folder serves again.
    EXPECT_NE(Platform::FindBackendModuleEntry("curl", kCurlEntry), nullptr);
}

// A program of a game maker's kind, copied with or without modules into a
// layout of the test's own: what it loads, or the error it gets.
struct ProbeRun {
    int exitCode = -1;
    std::string output;
    std::string errors;
};

ProbeRun RunModuleProbe(const fs::path& program, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment) {
    std::vector<std::string> command = {program.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    Platform::ChildProcess child;
    ProbeRun run;
    if (!child.StartProgram(command, environment)) {
        ADD_FAILURE() << "cannot start " << program;
        return run;
    }
    run.exitCode = child.Wait(60000);
    run.output = child.Output();
    run.errors = child.Errors();
    return run;
}

fs::path CopyProbe(const fs::path& bin, const char* probe = QGX_BACKEND_MODULE_PROBE) {
    fs::create_directories(bin);
    fs::path program = bin / "probe";
    fs::copy_file(probe, program, fs::copy_options::overwrite_existing);
    return program;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

TEST(BackendModule, CopiedProgramSearchesBesideItselfThenTheInstalledLayout) {
    const fs::path installed = QGX_TEST_INSTALLED_MODULE_DIR;
    const bool installedHasCurl = fs::exists(installed / "libqgx_platform_curl.so");
    enum Place { kNone, kGood, kBroken };
    struct Case {
        const char* label;
        Place beside;
        Place layout;                   // <bin>/../lib/qgx
        Place variable;                 // a folder that QGX_BACKEND_MODULE_DIR names (kNone: unset)
        const char* loadedFrom;         // "bin", "layout", "variable", or null: an error
        std::vector<std::string> said;  // for errors, with {bin} and {layout} replaced
    };
    const Case cases[] = {
        {"installed layout", kNone, kGood, kNone, "layout", {}},
        {"beside comes first", kGood, kGood, kNone, "bin", {}},
        {"a broken file ends the search",
         kBroken,
         kGood,
         kNone,
         nullptr,
         {"{bin}/libqgx_platform_curl.so: ", "(folders searched: {bin})"}},
        {"the variable replaces the search", kGood, kGood, kGood, "variable", {}},
        {"missing everywhere",
         kNone,
         kNone,
         kNone,
         nullptr,
         {"no such file", "({bin}, {layout}, "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.loadedFrom == nullptr && c.layout == kNone && installedHasCurl) {
            continue;  // an installation on this machine would serve it
        }
        qgx_test::TempDirectory temp;
        const fs::path bin = temp.Path() / "bin";
        const fs::path layout = (bin / QGX_TEST_INSTALLED_MODULE_FROM_PROGRAM).lexically_normal();
        const fs::path variable = temp.Path() / "chosen";
        const fs::path program = CopyProbe(bin);
        const std::pair<fs::path, Place> places[] = {
            {bin, c.beside}, {layout, c.layout}, {variable, c.variable}};
        for (const auto& [folder, place] : places) {
            if (place == kGood) {
                CopyModule(folder / "libqgx_platform_curl.so");
            } else if (place == kBroken) {
                WriteBrokenModule(folder / "libqgx_platform_curl.so");
            }
        }
        std::vector<std::string> environment = {"QGX_BACKEND_MODULE_DIR"};
        if (c.variable != kNone) {
            environment = {"QGX_BACKEND_MODULE_DIR=" + variable.string()};
        }
        ProbeRun run = RunModuleProbe(program, {"module", "curl", kCurlEntry}, environment);
        if (c.loadedFrom != nullptr) {
            const fs::path from = std::string(c.loadedFrom) == "bin"      ? bin
                                  : std::string(c.loadedFrom) == "layout" ? layout
                                                                          : variable;
            EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
            EXPECT_EQ(run.output, "loaded " + (from / "libqgx_platform_curl.so").string() + "\n");
            continue;
        }
        EXPECT_EQ(run.exitCode, 1) << run.output << run.errors;
        EXPECT_EQ(run.output.rfind("error the backend module libqgx_platform_curl.so cannot be "
                                   "loaded: ",
                                   0),
                  0u)
            << run.output;
        for (std::string part : c.said) {
            for (const auto& [key, value] :
                 {std::pair<std::string, std::string>{"{bin}", bin.string()},
                  {"{layout}", layout.string()}}) {
                if (size_t at = part.find(key); at != std::string::npos) {
                    part.replace(at, key.size(), value);
                }
            }
            EXPECT_NE(run.output.find(part), std::string::npos) << part << " in " << run.output;
        }
    }
}

// A program built against an installation (the probe with the record that
// the installation compiles into it) finds the modules where that
// installation put them, wherever it was installed: after its own folder and
// the installed layout beside it, before the folder fixed when the library
// was configured. Only an absolute record is used, and QGX_BACKEND_MODULE_DIR
// still replaces the whole search.
TEST(BackendModule, CopiedProgramSearchesTheFolderItsInstallationRecorded) {
    const bool installedHasCurl =
        fs::exists(fs::path(QGX_TEST_INSTALLED_MODULE_DIR) / "libqgx_platform_curl.so");
    struct Case {
        const char* label;
        bool beside;             // a module beside the program
        bool layout;             // one in <bin>/../lib/qgx
        bool relativeRecord;     // the record names a relative folder
        bool variable;           // QGX_BACKEND_MODULE_DIR names a folder with one
        const char* loadedFrom;  // "bin", "layout", "recorded", "variable", or null: an error
    };
    const Case cases[] = {
        {"the recorded folder", false, false, false, false, "recorded"},
        {"beside comes first", true, false, false, false, "bin"},
        {"the installed layout comes first", false, true, false, false, "layout"},
        {"the variable replaces the search", false, false, false, true, "variable"},
        {"a relative record is not used", false, false, true, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.loadedFrom == nullptr && installedHasCurl) {
            continue;  // an installation on this machine would serve it
        }
        qgx_test::TempDirectory temp;
        const fs::path bin = temp.Path() / "bin";
        const fs::path layout = (bin / QGX_TEST_INSTALLED_MODULE_FROM_PROGRAM).lexically_normal();
        // The installation's folder, away from the program.
        const fs::path recorded = temp.Path() / "home" / "qgx" / "lib" / "qgx";
        const fs::path variable = temp.Path() / "chosen";
        const fs::path program = CopyProbe(bin, QGX_BACKEND_MODULE_PROBE_RECORDED);
        CopyModule(recorded / "libqgx_platform_curl.so");
        if (c.beside) {
            CopyModule(bin / "libqgx_platform_curl.so");
        }
        if (c.layout) {
            CopyModule(layout / "libqgx_platform_curl.so");
        }
        std::vector<std::string> environment = {"QGX_BACKEND_MODULE_DIR"};
        if (c.variable) {
            CopyModule(variable / "libqgx_platform_curl.so");
            environment = {"QGX_BACKEND_MODULE_DIR=" + variable.string()};
        }
        environment.push_back(
            "QGX_TEST_RECORDED_MODULE_DIR=" +
            (c.relativeRecord ? std::string("home/qgx/lib/qgx") : recorded.string()));

        ProbeRun folders = RunModuleProbe(program, {"folders"}, environment);
        EXPECT_EQ(folders.exitCode, 0) << folders.output << folders.errors;
        std::vector<std::string> expected = {bin.string(), layout.string(), recorded.string(),
                                             fs::path(QGX_TEST_INSTALLED_MODULE_DIR).string()};
        if (c.variable) {
            expected = {variable.string()};
        } else if (c.relativeRecord) {
            expected.erase(expected.begin() + 2);
        }
        for (std::string& folder : expected) {
            while (folder.size() > 1 && folder.back() == '/') {
                folder.pop_back();
            }
        }
        EXPECT_EQ(Lines(folders.output), expected);

        ProbeRun run = RunModuleProbe(program, {"module", "curl", kCurlEntry}, environment);
        if (c.loadedFrom == nullptr) {
            EXPECT_EQ(run.exitCode, 1) << run.output << run.errors;
            EXPECT_NE(run.output.find("no such file"), std::string::npos) << run.output;
            continue;
        }
        const std::string from = c.loadedFrom;
        const fs::path folder = from == "bin"        ? bin
                                : from == "layout"   ? layout
                                : from == "recorded" ? recorded
                                                     : variable;
        EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
        EXPECT_EQ(run.output, "loaded " + (folder / "libqgx_platform_curl.so").string() + "\n");
    }
}

// A window backend asked for by name whose module is not there: the window
// is refused, naming the module, the folders searched and the reason, and the
// debug output says the same. Chosen by DISPLAY alone, it gives way to the
// headless backend and says so.
TEST(BackendModule, CopiedProgramWithoutTheWindowModule) {
    qgx_test::TempDirectory temp;
    const fs::path bin = temp.Path() / "bin";
    const fs::path program = CopyProbe(bin);
    const fs::path layout = (bin / QGX_TEST_INSTALLED_MODULE_FROM_PROGRAM).lexically_normal();
    if (fs::exists(fs::path(QGX_TEST_INSTALLED_MODULE_DIR) / "libqgx_platform_x11.so")) {
        GTEST_SKIP() << "an installed window module would serve the program";
    }
    const std::string said =
        "libqgx_platform_x11.so cannot be loaded: no such file in the "
        "folders searched (" +
        bin.string() + ", " + layout.string() + ", ";

    ProbeRun asked = RunModuleProbe(
        program, {"window"}, {"QGX_WINDOW_BACKEND=x11", "DISPLAY=:4093", "QGX_BACKEND_MODULE_DIR"});
    EXPECT_EQ(asked.exitCode, 1) << asked.output << asked.errors;
    EXPECT_EQ(asked.output.rfind("error QGX_WINDOW_BACKEND=x11, but the backend module ", 0), 0u)
        << asked.output;
    EXPECT_NE(asked.output.find(said), std::string::npos) << asked.output;
    EXPECT_NE(asked.errors.find("No window can be made: QGX_WINDOW_BACKEND=x11, but"),
              std::string::npos)
        << asked.errors;
    EXPECT_NE(asked.errors.find(said), std::string::npos) << asked.errors;

    ProbeRun automatic = RunModuleProbe(
        program, {"window"}, {"QGX_WINDOW_BACKEND", "DISPLAY=:4093", "QGX_BACKEND_MODULE_DIR"});
    EXPECT_EQ(automatic.exitCode, 0) << automatic.output << automatic.errors;
    EXPECT_EQ(automatic.output, "window headless\n");
    EXPECT_NE(automatic.errors.find("Windows are headless: the X11 window backend is not "
                                    "available: the backend module libqgx_platform_x11.so"),
              std::string::npos)
        << automatic.errors;
    EXPECT_NE(automatic.errors.find(said), std::string::npos) << automatic.errors;

    // Without a display nothing is asked of X11 and nothing is said.
    ProbeRun plain = RunModuleProbe(program, {"window"},
                                    {"QGX_WINDOW_BACKEND", "DISPLAY", "QGX_BACKEND_MODULE_DIR"});
    EXPECT_EQ(plain.exitCode, 0) << plain.output << plain.errors;
    EXPECT_EQ(plain.output, "window headless\n");
    EXPECT_EQ(plain.errors.find("x11"), std::string::npos) << plain.errors;
}

// The sound server's module missing: pulse asked for by name fails to open
// with the reason; the automatic choice takes the null device and says why.
TEST(BackendModule, CopiedProgramWithoutTheSoundModule) {
    qgx_test::TempDirectory temp;
    const fs::path bin = temp.Path() / "bin";
    const fs::path program = CopyProbe(bin);
    if (fs::exists(fs::path(QGX_TEST_INSTALLED_MODULE_DIR) / "libqgx_platform_pulse.so")) {
        GTEST_SKIP() << "an installed sound module would serve the program";
    }
    const std::string said =
        "the backend module libqgx_platform_pulse.so cannot be loaded: no such file in the "
        "folders searched (" +
        bin.string() + ", ";
    ProbeRun asked =
        RunModuleProbe(program, {"audio"},
                       {"QGX_AUDIO_BACKEND=pulse", "QGX_AUDIO_CAPTURE", "QGX_BACKEND_MODULE_DIR"});
    EXPECT_EQ(asked.exitCode, 1) << asked.output << asked.errors;
    EXPECT_EQ(asked.output.rfind("error " + said, 0), 0u) << asked.output;

    ProbeRun automatic = RunModuleProbe(
        program, {"audio"}, {"QGX_AUDIO_BACKEND", "QGX_AUDIO_CAPTURE", "QGX_BACKEND_MODULE_DIR"});
    EXPECT_EQ(automatic.exitCode, 0) << automatic.output << automatic.errors;
    EXPECT_EQ(automatic.output, "audio opened\n");
    EXPECT_NE(automatic.errors.find("Sound through the server is not available: " + said),
              std::string::npos)
        << automatic.errors;
}

}  // namespace
