// The cipher streams: "Encrypt32OutputStream" and "Decrypt32InputStream"
// (the password-keyed 32-bit stream cipher), "EncryptRSA96OutputStream" and
// "DecryptRSA96InputStream" (the password-keyed 96-bit RSA block cipher).
// Each wraps another stream object and derives from "OutputStream" or
// "InputStream", whose read and write methods move the data:
//
//   OutputStream file = new OutputStream("save/data.bin");
//   Encrypt32OutputStream e = new Encrypt32OutputStream(file);
//   e.initialize("password");
//   int key = e.generateKey();           // kept beside the data
//   e.writeInt(7);  e.flushData();       // the last block, zero-padded
//   file.close();
//   Decrypt32InputStream d = new Decrypt32InputStream(new InputStream("save/data.bin"));
//   d.initialize("password");  d.setDecryptKey(key);
//   int n = d.readInt();
//
//   RSA96: reader initialize(password), Uint8Pointer k = reader.generateKey();
//          writer initialize(password), writer.setPublicKey(k), data,
//          writer.flushData() (0xFF-padded 11-byte blocks); reader data.
//
// A cipher object keeps the stream object it wraps alive. Wrong passwords
// or keys are not detected: the data simply comes out wrong.
#pragma once

#include "common/script/od_class.h"
#include "platform/core/qgx_export.h"

namespace Orvix {
class MGLEncrypt32OutputStream;
class MGLDecrypt32InputStream;
class MGLEncryptRSA96OutputStream;
class MGLDecryptRSA96InputStream;
}  // namespace Orvix

namespace Ondrel {

class ODContext;
class ODObject;

// The four classes differ only in name, base and members; each sets its base
// class by name before the members are declared.
class QGX_EXPORT ODEncrypt32OutputStreamClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODEncrypt32OutputStreamClass)
public:
    ODEncrypt32OutputStreamClass(ODClass* pClassOfClass,
                                 const char16_t* pwszName = u"Encrypt32OutputStream");
    ~ODEncrypt32OutputStreamClass() override;
    void Initialize(ODContext* pContext) override;
    void DefineMembers(ODContext* pContext) override;
    static Orvix::MGLEncrypt32OutputStream* CheckThis(ODContext* pContext, ODObject* pThis);
};

class QGX_EXPORT ODDecrypt32InputStreamClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODDecrypt32InputStreamClass)
public:
    ODDecrypt32InputStreamClass(ODClass* pClassOfClass,
                                const char16_t* pwszName = u"Decrypt32InputStream");
    ~ODDecrypt32InputStreamClass() override;
    void Initialize(ODContext* pContext) override;
    void DefineMembers(ODContext* pContext) override;
    static Orvix::MGLDecrypt32InputStream* CheckThis(ODContext* pContext, ODObject* pThis);
};

class QGX_EXPORT ODEncryptRSA96OutputStreamClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODEncryptRSA96OutputStreamClass)
public:
    ODEncryptRSA96OutputStreamClass(ODClass* pClassOfClass,
                                    const char16_t* pwszName = u"EncryptRSA96OutputStream");
    ~ODEncryptRSA96OutputStreamClass() override;
    void Initialize(ODContext* pContext) override;
    void DefineMembers(ODContext* pContext) override;
    static Orvix::MGLEncryptRSA96OutputStream* CheckThis(ODContext* pContext, ODObject* pThis);
};

class QGX_EXPORT ODDecryptRSA96InputStreamClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODDecryptRSA96InputStreamClass)
public:
    ODDecryptRSA96InputStreamClass(ODClass* pClassOfClass,
                                   const char16_t* pwszName = u"DecryptRSA96InputStream");
    ~ODDecryptRSA96InputStreamClass() override;
    void Initialize(ODContext* pContext) override;
    void DefineMembers(ODContext* pContext) override;
    static Orvix::MGLDecryptRSA96InputStream* CheckThis(ODContext* pContext, ODObject* pThis);
};

}  // namespace Ondrel
