// The error that ends a command of the command-line tools: thrown with a
// formatted message, caught in main, printed, and the tool exits non-zero.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

struct Failure {
    std::string m_strMessage;
};

[[noreturn]] inline void Fail(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

inline void Fail(const char* pszFormat, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(buffer, sizeof(buffer), pszFormat, args);
    va_end(args);
    throw Failure{buffer};
}
