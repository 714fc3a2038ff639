// What a script machine remembers while it sets up its own classes on one
// thread: the argument lists of native methods and functions that the
// parser had to read (defaults, array types), by their text, so that a text
// that several natives declare (each typed pointer class's constructors,
// the same option argument of many methods) is read once.
#pragma once

#include <memory>

namespace Ondrel {

class ODContext;
class ODFunctionPrototype;

class ODClassSetUpMemo {
public:
    // Remembers for the machine of pContext from now on, on this thread.
    explicit ODClassSetUpMemo(ODContext* pContext);
    ~ODClassSetUpMemo();
    ODClassSetUpMemo(const ODClassSetUpMemo&) = delete;
    ODClassSetUpMemo& operator=(const ODClassSetUpMemo&) = delete;

    // Gives the prototype the argument list read before from the same text
    // by the same machine: true, or false when none was read.
    static bool Recall(ODContext* pContext, const char16_t* pwszText,
                       ODFunctionPrototype* pPrototype);
    // Whether a memo remembers for the machine of pContext on this thread.
    static bool IsActive(ODContext* pContext) { return Find(pContext) != nullptr; }
    // Remembers the argument list that the parser read from the text.
    static void Remember(ODContext* pContext, const char16_t* pwszText,
                         const ODFunctionPrototype& prototype);

private:
    struct ArgumentList;
    struct Entries;
    static ODClassSetUpMemo* Find(ODContext* pContext);

    void* m_pMachine;
    ODClassSetUpMemo* m_pOuter;
    std::unique_ptr<Entries> m_pEntries;
};

}  // namespace Ondrel
