// Shared pieces of the script tests: byte streams over memory and helpers
// that hold counted values.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_object.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"

namespace ScriptTest {

// Writes into a vector; a limit makes it fall short after that many bytes.
class VectorOutput : public SSystem::SOutputStream {
public:
    explicit VectorOutput(size_t nLimit = SIZE_MAX) : m_nLimit(nLimit) {}
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override {
        size_t nRoom = m_nLimit - m_bytes.size();
        uint32_t n = nBytes < nRoom ? nBytes : static_cast<uint32_t>(nRoom);
        const auto* p = static_cast<const uint8_t*>(pBuffer);
        m_bytes.insert(m_bytes.end(), p, p + n);
        return n;
    }
    std::vector<uint8_t> m_bytes;
    size_t m_nLimit;
};

// Reads from a copy of some bytes.
class VectorInput : public SSystem::SInputStream {
public:
    explicit VectorInput(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    VectorInput(const uint8_t* pData, size_t nSize) : m_bytes(pData, pData + nSize) {}
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        size_t nLeft = m_bytes.size() - m_nPosition;
        uint32_t n = nBytes < nLeft ? nBytes : static_cast<uint32_t>(nLeft);
        if (n != 0) {
            std::memcpy(pBuffer, m_bytes.data() + m_nPosition, n);
        }
        m_nPosition += n;
        return n;
    }
    size_t Left() const { return m_bytes.size() - m_nPosition; }
    std::vector<uint8_t> m_bytes;
    size_t m_nPosition = 0;
};

// UTF-8 of a string, for readable comparisons.
inline std::string Utf8(const SSystem::SString& str) {
    SSystem::SArray<uint8_t> bytes;
    const uint8_t* p = str.ToAnsi(bytes);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

inline std::string Utf8(const char16_t* pText) {
    return pText != nullptr ? Utf8(SSystem::SString(pText)) : std::string("(null)");
}

// The text of an object's ToString.
inline std::string Text(Ondrel::ODObject* pObject) {
    SSystem::SString str;
    if (pObject == nullptr) {
        return "(null)";
    }
    pObject->ToString(str);
    return Utf8(str);
}

// The pending exception's message, or "" when none is pending.
inline std::string PendingMessage(Ondrel::ODContext& context) {
    return context.GetException() != nullptr ? Text(context.GetException()) : std::string();
}

// Holds one counted value and releases it through its context.
class Held {
public:
    Held(Ondrel::ODContext& context, Ondrel::ODObject* pObject)
        : m_context(context), m_pObject(pObject) {}
    ~Held() { m_context.ReleaseObject(m_pObject); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Ondrel::ODObject* operator->() const { return m_pObject; }
    Ondrel::ODObject* Get() const { return m_pObject; }

private:
    Ondrel::ODContext& m_context;
    Ondrel::ODObject* m_pObject;
};

// No class services for the guard's life: a test whose class pointers are
// stand-ins runs alike whatever class objects earlier tests of the program
// left alive (ODClass answers the class questions while any exists).
class NoClassServices {
public:
    NoClassServices() : m_saved(Ondrel::g_odClassServices) {
        Ondrel::g_odClassServices = Ondrel::ODClassServices();
    }
    ~NoClassServices() { Ondrel::g_odClassServices = m_saved; }
    NoClassServices(const NoClassServices&) = delete;
    NoClassServices& operator=(const NoClassServices&) = delete;

private:
    Ondrel::ODClassServices m_saved;
};

}  // namespace ScriptTest
