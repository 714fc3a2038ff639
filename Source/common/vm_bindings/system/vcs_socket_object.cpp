/*
 * Gives VM programs an IPv4 socket through handles, while another thread may release the same
 * object. Each native that takes a handle finds the socket under the VM's lock and counts itself
 * on the wrapper for the length of the call. Release closes the socket first, which wakes blocked
 * natives, and then waits for the count to reach 0. Data passes through a bounce buffer, so VM
 * memory is not held mapped while the socket blocks. Invalid arguments come back as a returned
 * error text, socket results through the result slot.
 */
#include "common/vm_bindings/system/vcs_socket_object.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/vm/vcs_context.h"
#include "common/vm/vcs_virtual_machine.h"
#include "common/vm_bindings/vcs_native_frame.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::SocketObject, "VCSMirel2::SocketObject", VCSMirel2::FileObject)

using VCSMirel2::Context;
using VCSMirel2::SocketObject;
using VCSMirel2::VM_MAP_FAILED;
using VCSMirel2::VM_MAP_OK;
using VCSMirel2::VMArrayRecord;

namespace VCSMirel2 {

// The socket is stored only as the file of the base class, so there is no second pointer to keep
// in step; GetSocket casts it back when it is needed.
SocketObject::SocketObject() : FileObject(u"", new SSystem::SSocket(), 0, true) {}

// Drains here too, for a wrapper deleted without a detach. The counter and the base's file still
// exist in this body and are gone after it.
SocketObject::~SocketObject() {
    CloseAndDrain();
}

SSystem::SSocket* SocketObject::GetSocket() const {
    return m_pFile != nullptr ? vslDynamicCast<SSystem::SSocket>(m_pFile) : nullptr;
}

// The order matters: a native blocked in the socket leaves only once the close wakes it, so
// waiting first could last forever. For the same reason a thread that is itself counted on this
// wrapper must not call this. After an earlier drain the count is already 0 and the loop ends at
// once.
void SocketObject::CloseAndDrain() {
    if (SSystem::SSocket* pSocket = GetSocket()) {
        pSocket->Close();
    }
    while (m_nUsers.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The base's part comes last, so that counted natives have finished with the file before the base
// detaches it.
void SocketObject::DetachFromVM(VirtualMachine* pVM, Context* pContext) {
    CloseAndDrain();
    FileObject::DetachFromVM(pVM, pContext);
}

}  // namespace VCSMirel2

namespace {

// The socket of a handle, looked up under the VM's lock; a socket wrapper
// is counted as in use until the scope ends. Any other object that casts to
// a socket (a file wrapper holding one) is used as it is.
class SocketNativeUse {
public:
    SocketNativeUse(Context* c, uint64_t nSlot) {
        // A handle of 0 or a context without a VM leaves the socket null, which the natives report
        // as an invalid object.
        const uint32_t hObject = VCSMirel2::vcsSlotHandle(nSlot);
        if (hObject == 0 || c->vm == nullptr) {
            return;
        }
        // Lookup and count form one step under this lock. If the lock were dropped before
        // EnterUse, a release in between could see a count of 0 and delete the wrapper while the
        // native goes on to use it.
        c->vm->Lock();
        VCSMirel2::Object* pObject = c->vm->GetObject(hObject);
        if (auto* pWrapper = vslDynamicCast<SocketObject>(pObject)) {
            m_pSocket = pWrapper->GetSocket();
            if (m_pSocket != nullptr) {
                m_pWrapper = pWrapper;
                m_pWrapper->EnterUse();
            }
        } else {
            m_pSocket = vslDynamicCast<SSystem::SSocket>(pObject);
        }
        c->vm->Unlock();
    }
    ~SocketNativeUse() {
        // The wrapper is set only together with EnterUse, so each leave matches one enter. No VM
        // lock is taken here, so leaving never waits for it.
        if (m_pWrapper != nullptr) {
            m_pWrapper->LeaveUse();
        }
    }
    // A copy would leave twice for one enter. The unsigned count would wrap from 0 to 4294967295
    // and the drain would not end.
    SocketNativeUse(const SocketNativeUse&) = delete;
    SocketNativeUse& operator=(const SocketNativeUse&) = delete;

    // For a counted wrapper, the pointer may be used only while this scope object lives.
    SSystem::SSocket* Get() const { return m_pSocket; }

private:
    SSystem::SSocket* m_pSocket = nullptr;
    SocketObject* m_pWrapper = nullptr;
};

// The room of an address record: the 16-byte IPv4 record. Longer lengths
// from VM memory are capped at it.
constexpr uint32_t kSocketAddressRoom = 16;

// Returns a text through a string record when the operation gave 0.
const char16_t* SocketNativeReturnText(Context* c, uint64_t nRecord, int nResult,
                                       const SSystem::SString& str, const char16_t* pwszError) {
    // When the operation failed, the record is not touched and its code becomes the result. When
    // the text cannot be written, the error text is returned and no result is set.
    if (nResult == 0 && nRecord != 0 &&
        VCSMirel2::vcsReturnText(c, nRecord, str.GetText(), str.GetLength()) == VM_MAP_FAILED) {
        return pwszError;
    }
    VCSMirel2::vcsSetResultInt(c, nResult);
    return nullptr;
}

}  // namespace

const char16_t* vcs_nakedcall_SSystem_Socket_Create(Context* c, uint64_t* a) {
    SocketNativeUse use(c, a[0]);
    if (use.Get() == nullptr) {
        return u"invalid this pointer at Socket::Create";
    }
    SSystem::SString strAddress;
    const VCSMirel2::VMMapStatus nText = VCSMirel2::vcsReadInputText(c, a[3], strAddress);
    // A text that does not map is taken as none, without an error.
    const char16_t* pwszAddress = nText == VM_MAP_OK ? strAddress.GetText() : nullptr;
    // Only the low byte of the slot is compared, and any value other than the datagram type gives
    // a stream socket.
    const uint32_t nType = (a[2] & 0xFF) == SSystem::SSOCKET_DATAGRAM ? SSystem::SSOCKET_DATAGRAM
                                                                      : SSystem::SSOCKET_STREAM;
    // The port keeps its low 16 bits: 65616 becomes 80.
    VCSMirel2::vcsSetResultInt(c, use.Get()->Create(uint16_t(a[1]), nType, pwszAddress));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Socket_Close(Context* c, uint64_t* a) {
    SocketNativeUse use(c, a[0]);
    if (use.Get() == nullptr) {
        return u"invalid this pointer at Socket::Close";
    }
    // Closes the socket without draining: this native is itself counted, so a wait here would
    // never end.
    use.Get()->Close();
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Socket_Connect(Context* c, uint64_t* a) {
    SocketNativeUse use(c, a[0]);
    if (use.Get() == nullptr) {
        return u"invalid this pointer at Socket::Connect";
    }
    SSystem::SString strHost;
    // Unlike the address of Create, a host text that fails to map is an error.
    if (VCSMirel2::vcsReadInputText(c, a[1], strHost) == VM_MAP_FAILED) {
        return u"invalid pointer for pwszHostAddress at Socket::Connect";
    }
    VCSMirel2::vcsSetResultInt(c, use.Get()->Connect(strHost, uint16_t(a[2])));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Socket_Listen(Context* c, uint64_t* a) {
    SocketNativeUse use(c, a[0]);
    if (use.Get() == nullptr) {
        return u"invalid this pointer at Socket::Listen";
    }
    VCSMirel2::vcsSetResultInt(c, use.Get()->Listen(VCSMirel2::vcsSlotInt(a[1])));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Socket_Accept(Context* c, uint64_t* a) {
    SocketNativeUse use(c, a[0]);
    if (use.Get() == nullptr) {
        return u"invalid this pointer at Socket::Accept";
    }
    // Both sockets stay counted while accept blocks, so neither wrapper can be deleted under it.
    // If both handles name the same wrapper, it is counted twice and left twice.
    SocketNativeUse client(c, a[1]);
    if (client.Get() == nullptr) {
        return u"invalid object pointer at Socket::Accept";
    }
    VCSMirel2::vcsSetResultInt(c, use.Get()->Accept(client.Get()));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Socket_Poll(Context* c, uint64_t* a) {
    SocketNativeUse use(c, a[0]);
    if (use.Get() == nullptr) {
        return u"invalid this pointer at Socket::Poll";
    }
    // A slot with all bits set becomes -1. Other values above INT64_MAX are capped there, since a
    // plain cast would make them negative: 0x8000000000000000 gives INT64_MAX, and 5000 stays
    // 5000.
    const int64_t nTimeout =
        a[2] == ~uint64_t(0) ? -1 : int64_t(std::min<uint64_t>(a[2], uint64_t(INT64_MAX)));
    VCSMirel2::vcsSetResultU64(c, use.Get()->Poll(a[1], nTimeout));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Socket_ReceiveFrom(Context* c, uint64_t* a) {
    SocketNativeUse use(c, a[0]);
    if (use.Get() == nullptr) {
        return u"invalid this pointer at Socket::ReceiveFrom";
    }
    // Set before the checks, so that the early returns without an error report 0 bytes.
    VCSMirel2::vcsSetResultU64(c, 0);
    const uint64_t nBytes = VCSMirel2::vcsSlotCount(a[2]);
    if (nBytes == 0) {
        return nullptr;
    }
    // The full requested count must map, even when it is larger than the bounce buffer and one
    // call can only fill part of it.
    if (VCSMirel2::vcsCheckPointer(c, a[1], nBytes) != VM_MAP_OK) {
        return u"invalid buffer pointer at Socket::ReceiveFrom";
    }
    uint8_t* pBounce = VCSMirel2::vcsBounceBuffer();
    if (pBounce == nullptr) {
        return nullptr;
    }
    // The length word: taken unsigned, capped at the room of the address
    // record; a negative one is 0 (no sender reported).
    int32_t nLengthWord = 0;
    const bool bLength = VCSMirel2::vcsCopyFromVM(c, a[4], &nLengthWord, 4) == VM_MAP_OK;
    uint32_t nRoom = bLength && nLengthWord > 0 ? uint32_t(nLengthWord) : 0;
    // A length word of 128 gives a room of 16, 8 stays 8 and -1 gives 0. The cap keeps the socket
    // from being told of more room than the local array has.
    nRoom = std::min(nRoom, kSocketAddressRoom);
    if (nRoom != 0 && VCSMirel2::vcsCheckPointer(c, a[3], nRoom) != VM_MAP_OK) {
        nRoom = 0;  // no address buffer
    }
    alignas(8) uint8_t address[kSocketAddressRoom] = {};
    int32_t nAddressLength = int32_t(nRoom);
    // The receive may block for any time: into the bounce buffer, outside
    // any VM memory scope.
    const uint32_t nAsk = uint32_t(std::min<uint64_t>(nBytes, VCSMirel2::VM_BOUNCE_BUFFER_SIZE));
    // A request larger than the bounce buffer is shortened to it, so the program has to go by the
    // returned count. Without room, both address arguments are null.
    const uint32_t nReceived = use.Get()->ReceiveFrom(pBounce, nAsk, nRoom != 0 ? address : nullptr,
                                                      nRoom != 0 ? &nAddressLength : nullptr);
    // The buffer is mapped again: VM code may have freed or moved it.
    uint32_t nDelivered = nReceived;
    // The result counts the bytes that reached VM memory, not those the socket gave.
    if (nReceived != 0 && VCSMirel2::vcsCopyToVM(c, a[1], pBounce, nReceived) != VM_MAP_OK) {
        nDelivered = 0;
    }
    if (nRoom != 0) {
        // The copy never exceeds the program's room, but the length word takes the socket's own
        // figure: with a room of 8 and a reported length of 16, 8 bytes are copied and the word
        // becomes 16.
        const uint32_t nCopy =
            std::min<uint32_t>(nRoom, nAddressLength > 0 ? uint32_t(nAddressLength) : 0);
        if (nCopy != 0) {
            VCSMirel2::vcsCopyToVM(c, a[3], address, nCopy);
        }
        nLengthWord = nAddressLength;
    }
    // Also written when there was no room; the word then gets back the value that was read from
    // it.
    if (bLength) {
        VCSMirel2::vcsCopyToVM(c, a[4], &nLengthWord, 4);
    }
    VCSMirel2::vcsSetResultU64(c, nDelivered);
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Socket_SendTo(Context* c, uint64_t* a) {
    SocketNativeUse use(c, a[0]);
    if (use.Get() == nullptr) {
        return u"invalid this pointer at Socket::SendTo";
    }
    VCSMirel2::vcsSetResultU64(c, 0);
    const uint64_t nBytes = VCSMirel2::vcsSlotCount(a[2]);
    if (nBytes == 0) {
        return nullptr;
    }
    if (VCSMirel2::vcsCheckPointer(c, a[1], nBytes) != VM_MAP_OK) {
        return u"invalid buffer pointer at Socket::SendTo";
    }
    uint8_t* pBounce = VCSMirel2::vcsBounceBuffer();
    if (pBounce == nullptr) {
        return nullptr;
    }
    // One call sends at most a bounce buffer's worth. The program compares the result with its own
    // count and sends the rest itself.
    const uint32_t nSend = uint32_t(std::min<uint64_t>(nBytes, VCSMirel2::VM_BOUNCE_BUFFER_SIZE));
    // Can fail although the check above passed, since the memory is mapped anew for the copy.
    if (VCSMirel2::vcsCopyFromVM(c, a[1], pBounce, nSend) != VM_MAP_OK) {
        return u"invalid buffer pointer at Socket::SendTo";
    }
    // The address is copied for its length, capped at the record's room
    // (none when it does not map).
    const int32_t nLength = VCSMirel2::vcsSlotInt(a[4]);
    alignas(8) uint8_t address[kSocketAddressRoom] = {};
    const uint32_t nAddress =
        nLength > 0 ? std::min<uint32_t>(uint32_t(nLength), kSocketAddressRoom) : 0;
    // An address that is missing or does not map is no error: the data goes out with a null
    // address and length 0.
    const bool bAddress =
        nAddress != 0 && VCSMirel2::vcsCopyFromVM(c, a[3], address, nAddress) == VM_MAP_OK;
    VCSMirel2::vcsSetResultU64(c, use.Get()->SendTo(pBounce, nSend, bAddress ? address : nullptr,
                                                    bAddress ? int32_t(nAddress) : 0));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_Socket_GetAcceptedCleintIP(Context* c, uint64_t* a) {
    SocketNativeUse use(c, a[0]);
    if (use.Get() == nullptr) {
        return u"invalid this pointer at Socket::GetAcceptedCleintIP";
    }
    // Refuses a bad record before the socket is asked; the return path maps the record again when
    // it writes.
    if (VCSMirel2::vcsCheckPointer(c, a[1], sizeof(VMArrayRecord)) == VM_MAP_FAILED) {
        return u"invalid pointer for strAddress at Socket::GetAcceptedCleintIP";
    }
    SSystem::SString str;
    const int n = use.Get()->GetAcceptedCleintIP(str);
    return SocketNativeReturnText(c, a[1], n, str,
                                  u"invalid pointer for strAddress at Socket::GetAcceptedCleintIP");
}

// Static: there is no socket handle, so slot 0 is already the record for the address.
const char16_t* vcs_nakedcall_SSystem_Socket_GetLocalMachineIP(Context* c, uint64_t* a) {
    if (VCSMirel2::vcsCheckPointer(c, a[0], sizeof(VMArrayRecord)) == VM_MAP_FAILED) {
        return u"invalid pointer for strAddrIP at Socket::GetLocalMachineIP";
    }
    SSystem::SString str;
    const int n = SSystem::SSocket::GetLocalMachineIP(str);
    return SocketNativeReturnText(c, a[0], n, str,
                                  u"invalid pointer for strAddrIP at Socket::GetLocalMachineIP");
}

// Neither the context nor the class index is needed to construct the wrapper.
VCSMirel2::Object* vcs_new_object_SSystem_Socket(Context*, uint32_t) {
    return new SocketObject();
}
