// Script cases of the script class tests: each a script run by ondrel_run
// (which links the script class library) in a temporary folder, with the
// lines it prints and, where it ends in one, the uncaught exception.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/io/child_process.h"
#include "support/temp_directory.h"

namespace ScriptClassTest {

struct ScriptCase {
    const char* pszName;
    std::string script;    // "$T" stands for the temporary folder
    std::string output;    // the whole standard output
    std::string uncaught;  // the uncaught exception's message; empty: none
};

// Every "$T" of the text replaced by the folder.
inline std::string WithFolder(std::string text, const std::string& folder) {
    for (size_t i = text.find("$T"); i != std::string::npos; i = text.find("$T", i)) {
        text.replace(i, 2, folder);
        i += folder.size();
    }
    return text;
}

struct ScriptResult {
    int nStatus = -1;
    std::string output;
    std::string errors;
};

// Runs the script text with ondrel_run (environment changes for the child).
inline ScriptResult RunScript(const std::string& path, const std::string& script,
                              const std::vector<std::string>& environment = {}) {
    {
        std::ofstream file(path, std::ios::binary);
        file << script;
    }
    Platform::ChildProcess child;
    ScriptResult result;
    if (!child.StartProgram({QGX_ONDREL_RUN, path}, environment)) {
        ADD_FAILURE() << "cannot start ondrel_run";
        return result;
    }
    child.CloseInput();
    result.nStatus = child.Wait(60000);
    result.output = child.Output();
    result.errors = child.Errors();
    return result;
}

// Runs every case in its own folder and checks its output and exception.
inline void RunScriptCases(const std::vector<ScriptCase>& cases,
                           const std::vector<std::string>& environment = {}) {
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        qgx_test::TempDirectory folder;
        const std::string root = folder.Path().string();
        const ScriptResult result =
            RunScript(folder / "case.od", WithFolder(c.script, root), environment);
        EXPECT_EQ(result.output, WithFolder(c.output, root));
        if (c.uncaught.empty()) {
            EXPECT_EQ(result.nStatus, 0) << result.errors;
            EXPECT_EQ(result.errors, "");
        } else {
            EXPECT_EQ(result.nStatus, 1);
            EXPECT_NE(result.errors.find("uncaught exception: " + WithFolder(c.uncaught, root)),
                      std::string::npos)
                << result.errors;
        }
    }
}

}  // namespace ScriptClassTest
