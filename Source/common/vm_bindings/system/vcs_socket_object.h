// The socket wrapper of VM programs: a file wrapper holding an owned IPv4
// socket, so that a connected stream socket also reads and writes through
// the File natives. Address records are the 16-byte IPv4 records (family 2,
// port in network order, address, eight zero bytes).
#pragma once

#include <atomic>
#include <cstdint>

#include "common/system/s_socket.h"
#include "common/vm_bindings/system/vcs_file_object.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

class QGX_EXPORT SocketObject : public FileObject {
    VSL_DECLARE_DYNAMIC(SocketObject)
public:
    // A wrapper with a new socket object that has no system socket yet.
    SocketObject();
    ~SocketObject() override;

    SSystem::SSocket* GetSocket() const;
    const char16_t* GetVMClassName() const override { return u"SSystem::Socket"; }

    // Natives that may block count themselves while they use the socket: a
    // native enters while it still holds the VM's lock from the handle
    // lookup, and its leave is its last touch of the wrapper.
    void EnterUse() { m_nUsers.fetch_add(1, std::memory_order_seq_cst); }
    void LeaveUse() { m_nUsers.fetch_sub(1, std::memory_order_seq_cst); }
    uint32_t GetUserCount() const { return m_nUsers.load(std::memory_order_seq_cst); }
    // A released wrapper closes its socket, which makes a blocked accept,
    // connect, receive or poll return, and waits until every counted native
    // has left before the VM deletes it.
    void DetachFromVM(VirtualMachine* pVM, Context* pContext) override;

private:
    void CloseAndDrain();

    std::atomic<uint32_t> m_nUsers{0};
};

}  // namespace VCSMirel2

#define VCS_SOCKET_NATIVE(Name)                                                             \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_Socket_##Name(VCSMirel2::Context* c, \
                                                                     uint64_t* a)
VCS_SOCKET_NATIVE(Create);
VCS_SOCKET_NATIVE(Close);
VCS_SOCKET_NATIVE(Connect);
VCS_SOCKET_NATIVE(Listen);
VCS_SOCKET_NATIVE(Accept);
VCS_SOCKET_NATIVE(Poll);
VCS_SOCKET_NATIVE(ReceiveFrom);
VCS_SOCKET_NATIVE(SendTo);
VCS_SOCKET_NATIVE(GetAcceptedCleintIP);
VCS_SOCKET_NATIVE(GetLocalMachineIP);
#undef VCS_SOCKET_NATIVE
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_SSystem_Socket(VCSMirel2::Context* c,
                                                              uint32_t nClassIndex);
