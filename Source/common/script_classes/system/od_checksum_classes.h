// "CRC32Context", "MD5DigestContext" and "Randomizer": the base library's
// CRC-32 register, MD5 hash and quick random generator for scripts.
//
//   ArrayBuffer a = new ArrayBuffer(9);  Uint8Pointer p = new Uint8Pointer(a);
//   CRC32Context crc = new CRC32Context();
//   crc.stream(p, 9);                    // any number of times
//   int c = crc.getCRC32();              // never negative
//   MD5DigestContext md5 = new MD5DigestContext();
//   md5.stream(p, 9);  md5.flush();  String hex = md5.getDigestHex();
//   Randomizer r = new Randomizer();  r.initSeed(7);  int n = r.quickInt(6);
//
// Each instance is a script object of its own kind that holds the state
// itself: copying the object copies the CRC register, and gives a fresh MD5
// context or a fresh clock-seeded generator. Data comes through typed
// pointers; a count past the pointer's window raises
// "stream 引数が無効なポインタ、又は範囲です" and changes nothing.
#pragma once

#include "common/base/codec/crc32.h"
#include "common/base/codec/mcl_randomizer.h"
#include "common/base/codec/md5.h"
#include "common/script/od_class.h"
#include "common/script/od_object.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;

class QGX_EXPORT ODCRC32Context : public ODObject {
    VSL_DECLARE_DYNAMIC(ODCRC32Context)
public:
    explicit ODCRC32Context(ODClass* pClass);
    // The same register value.
    ODObject* Duplicate(ODContext* pContext) override;

    MirelCL::CRC32Context m_crc;
};

class QGX_EXPORT ODMD5DigestContext : public ODObject {
    VSL_DECLARE_DYNAMIC(ODMD5DigestContext)
public:
    explicit ODMD5DigestContext(ODClass* pClass);
    // A context in the initial state (the hash so far is not copied).
    ODObject* Duplicate(ODContext* pContext) override;

    MirelCL::MD5Context m_md5;
};

// The runtime-class name is "Ondrel::ODRondomizer".
class QGX_EXPORT ODRondomizer : public ODObject {
    VSL_DECLARE_DYNAMIC(ODRondomizer)
public:
    // State 1 and counter 0, then seeded from the clock.
    explicit ODRondomizer(ODClass* pClass);
    // A fresh generator seeded from the clock.
    ODObject* Duplicate(ODContext* pContext) override;

    // state := seed XOR (seed x 251 + 9685387), counter := 0.
    void InitSeed(uint32_t nSeed);
    // One plain generator step, reduced to the range (0: the whole state).
    uint32_t QuickInt(uint32_t nRange);
    // A number in [0, x) from one plain step.
    double QuickFloat(double rRange);

    MirelCL::MCLRandomizer m_random;
};

class QGX_EXPORT ODCRC32ContextClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODCRC32ContextClass)
public:
    ODCRC32ContextClass(ODClass* pClassOfClass, const char16_t* pwszName = u"CRC32Context");
    ~ODCRC32ContextClass() override;
    void DefineMembers(ODContext* pContext) override;
    // `this` itself, or null after "this が CRC32Context ではありません".
    static ODCRC32Context* CheckThis(ODContext* pContext, ODObject* pThis);
};

class QGX_EXPORT ODMD5DigestContextClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODMD5DigestContextClass)
public:
    ODMD5DigestContextClass(ODClass* pClassOfClass, const char16_t* pwszName = u"MD5DigestContext");
    ~ODMD5DigestContextClass() override;
    void DefineMembers(ODContext* pContext) override;
    static ODMD5DigestContext* CheckThis(ODContext* pContext, ODObject* pThis);
};

class QGX_EXPORT ODRandomizerClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODRandomizerClass)
public:
    ODRandomizerClass(ODClass* pClassOfClass, const char16_t* pwszName = u"Randomizer");
    ~ODRandomizerClass() override;
    void DefineMembers(ODContext* pContext) override;
    static ODRondomizer* CheckThis(ODContext* pContext, ODObject* pThis);
};

}  // namespace Ondrel
