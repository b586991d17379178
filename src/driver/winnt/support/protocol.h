// The driver's face toward each adapter: registration, binding and unbinding, and what the
// adapter indicates: received frames (whole or as header and lookahead), completions of the
// driver's sends, transfers and requests, statuses and power events. Indications only
// classify, convert and queue; the workers do the rest.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "driver/winnt/support/adapter.h"
#include "driver/winnt/support/link.h"
#include "driver/winnt/support/ndis.h"

namespace korvell::ndis {

// The least free descriptors a receive pool keeps before copies are marked for copying at once.
inline constexpr std::size_t kPoolLowFree = 4;
inline constexpr std::uint32_t kReportEverySeconds = 600;
inline constexpr std::uint32_t kFailuresWorthReporting = 100;

// Sets the settings of registration; `prevent_non_ip` is the registry value, when present.
void EdgeRegister(std::optional<std::uint32_t> prevent_non_ip);

// The protocol configuration of a binding, as the system gives it.
struct BindConfiguration {
    std::optional<std::string> upper_bindings;  // the name of the virtual adapter above
};

// Binds an adapter: opens it, sizes its pools, queries its frame size and address, and starts
// the virtual adapter above it. On success `out` holds the running adapter.
NdisStatus BindAdapter(std::unique_ptr<Adapter>& out, std::string_view device_name,
                       const BindConfiguration* configuration, LowerAdapter& lower, UpperProtocol& upper);
// Unbinds: the virtual adapter above is halted, which closes the adapter below.
NdisStatus UnbindAdapter(Adapter& adapter);

void OpenAdapterComplete(Adapter& adapter, NdisStatus status);
void CloseAdapterComplete(Adapter& adapter, NdisStatus status);

// Bypass or refusal of a frame that is neither IP nor ARP: true when it may pass around the
// engine, counted when it may not.
bool MayBypass(FrameClass kind);
// The receive indication with a header and lookahead; `whole` is the frame's descriptor when
// the adapter can give it.
NdisStatus ProtocolReceive(Adapter& adapter, const void* context, std::span<const std::uint8_t> header,
                           std::span<const std::uint8_t> lookahead, std::uint32_t packet_size,
                           const NdisPacket* whole = nullptr);
// The receive indication of a whole descriptor: the references the driver keeps on it.
int ProtocolReceivePacket(Adapter& adapter, NdisPacket& packet);
// Ends a batch of indications: wakes the receive worker once.
void ProtocolReceiveComplete(Adapter& adapter);
void ProtocolTransferDataComplete(Adapter& adapter, NdisPacket& packet, NdisStatus status,
                                  std::uint32_t transferred);
void ProtocolSendComplete(Adapter& adapter, NdisPacket& packet, NdisStatus status);
void ProtocolStatus(Adapter& adapter, NdisStatus status, std::span<std::uint8_t> buffer);
void ProtocolStatusComplete(Adapter& adapter);
void ProtocolResetComplete(Adapter& adapter, NdisStatus status);
void ProtocolRequestComplete(Adapter& adapter, NdisRequest& request, NdisStatus status);

// Power events; a null adapter is one the event names but the driver does not know.
NdisStatus ProtocolSetPower(Adapter* adapter, std::uint32_t device_state);
NdisStatus ProtocolQueryPower(Adapter* adapter, std::uint32_t device_state);

}  // namespace korvell::ndis
