#include "driver/win98/fuser/control.h"

#include "driver/win98/fuser/fuser.h"
#include "lib/libvpn/event_handles.h"

namespace korvell::fuser {

using engine::Ioctl;
using engine::NtStatus;

// The service asks again while the driver answers this.
static_assert(vpn::kDriverNotReady == static_cast<std::uint32_t>(NtStatus::DeviceNotReady));

engine::ControlAnswer FuserControlDispatch(engine::ControlRequest& request) {
    const engine::ControlRow* row = engine::VpnControlRow(request.code);
    if (row == nullptr || !engine::VpnDeviceReady())
        return engine::VpnControlDispatch(request);
    // Only the owner may send these, as the engine's rows say; the engine checks that too.
    const bool owner = request.open != nullptr && request.open->caller == engine::Caller::Owner;
    switch (static_cast<Ioctl>(row->function)) {
        case Ioctl::SetEventHandles:
            // The service made the named events: the binding opens them by name from now on.
            if (!owner)
                return {NtStatus::AccessDenied, 0};
            if (request.input_length != sizeof(vpn::EventHandlesRecord))
                return {NtStatus::InfoLengthMismatch, 0};
            if (!vpn::is_event_handles_record(request.buffer.first(request.input_length)))
                return {NtStatus::Unsuccessful, 0};
            return {FuserTakeEvents(), 0};
        case Ioctl::SetDnsServers:
            if (!owner)
                return {NtStatus::AccessDenied, 0};
            return {
                request.input_length == kDnsServersLength ? NtStatus::Success : NtStatus::InfoLengthMismatch,
                0};
        case Ioctl::ClusterCommand:
        case Ioctl::ClusterSet:
            return {owner ? NtStatus::NotImplemented : NtStatus::AccessDenied, 0};
        case Ioctl::KcryptGetParams:
            return {owner ? NtStatus::Unsuccessful : NtStatus::AccessDenied, 0};
        default:
            return engine::VpnControlDispatch(request);
    }
}

}  // namespace korvell::fuser
