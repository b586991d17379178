// What the driver and its hook library `plmxhook` exchange: the hook's three services, the
// driver's table of call-in entry points and the hook's table of services. The hook is loaded
// at run time; the tables carry the interface version's layout.
#pragma once

#include <cstdint>

#include "driver/winnt/support/ndis.h"

namespace korvell::fuser {

// The version service answers the interface version when asked with this value.
inline constexpr std::uint32_t kVersionQuery = 1234;
inline constexpr std::uint32_t kHookInterfaceVersion = 8;
// The version once the driver has detached from the hook.
inline constexpr std::uint32_t kHookDetached = 99;
inline constexpr std::uint32_t kCallInMagic = 1979;
inline constexpr std::uint32_t kHookServiceCount = 8;

// Status values on the hook's side.
inline constexpr std::uint32_t kHookDone = 0;
inline constexpr std::uint32_t kHookPending = 0x103;
inline constexpr std::uint32_t kHookNotRecognised = 0x10001;
inline constexpr std::uint32_t kHookNotAccepted = 0x10003;
inline constexpr std::uint32_t kHookResources = 0xC000009A;
inline constexpr std::uint32_t kHookFailure = 0xC0000001;
inline constexpr std::uint32_t kHookSendRefused = 0xC001000F;
inline constexpr std::uint32_t kHookNotSupported = 0xC00000BB;
// What the protocol-send call-in answers: refused, or taken (its status tells how it went).
inline constexpr std::uint32_t kProtocolSendRefused = 1;
inline constexpr std::uint32_t kProtocolSendTaken = 2;

// Frames and requests travel in the frame layer's descriptors, which the hook is built on too.
using HookPacket = ndis::NdisPacket;
using HookRequest = ndis::NdisRequest;

struct FuserAdapter;

// The handlers of the protocols above an adapter, passed at bind time.
using HookReceiveHandler = std::uint32_t (*)(void* binding_context, const void* receive_context,
                                             const std::uint8_t* header, std::uint32_t header_size,
                                             const std::uint8_t* lookahead, std::uint32_t lookahead_size,
                                             std::uint32_t packet_size);
using HookReceiveCompleteHandler = void (*)(void* binding_context);

// The driver's call-in table, in the order the hook expects.
struct CallInTable {
    std::uint32_t magic;  // kCallInMagic
    FuserAdapter* (*bind_adapter)(const char* name, void* binding_context, HookReceiveHandler receive,
                                  void* second, HookReceiveCompleteHandler receive_complete);
    void (*open_complete)(FuserAdapter* adapter, std::uint32_t medium, void* binding_handle,
                          std::uint32_t error_status, std::uint32_t error_value);
    void (*request_complete)(FuserAdapter* adapter, std::uint32_t status, HookRequest* request);
    std::uint32_t (*receive_indication)(FuserAdapter* adapter, const void* receive_context,
                                        const std::uint8_t* header, std::uint32_t header_size,
                                        const std::uint8_t* lookahead, std::uint32_t lookahead_size,
                                        std::uint32_t packet_size);
    void (*transfer_data)(FuserAdapter* adapter, std::uint32_t* status, const void* receive_context,
                          std::uint32_t offset, std::uint32_t length, HookPacket* packet,
                          std::uint32_t* bytes);
    void (*transfer_data_complete)(FuserAdapter* adapter, HookPacket* packet, std::uint32_t status);
    std::uint32_t (*protocol_send)(FuserAdapter* adapter, HookPacket* packet, std::uint32_t* status);
    void (*send_complete)(FuserAdapter* adapter, HookPacket* packet, std::uint32_t status);
    void (*status_indication)(FuserAdapter* adapter, std::uint32_t status, std::uint32_t value,
                              std::uint32_t size);
    void (*empty_9)();
    void (*set_adapter_status)(FuserAdapter* adapter, std::uint32_t status);
    void (*mark_closing)(FuserAdapter* adapter);
    void (*close_adapter)(FuserAdapter* adapter);
    void (*empty_13)();
    void (*empty_14)();
    void (*remove_address_entry)(FuserAdapter* adapter, std::uint32_t address);
};

// The hook's services, filled by the hook in the exchange.
struct HookServices {
    std::uint32_t count;  // kHookServiceCount, set by the driver before the exchange
    // Sends a frame down the adapter: kHookDone, kHookPending (send_complete follows) or a failure.
    std::uint32_t (*send)(void* binding_handle, HookPacket* packet);
    // Copies the rest of an indicated frame: kHookDone, kHookPending (transfer_data_complete
    // follows) or a failure.
    std::uint32_t (*transfer_data)(void* binding_handle, const void* receive_context, std::uint32_t offset,
                                   std::uint32_t length, HookPacket* packet, std::uint32_t* bytes);
    // Binds the adapters; the driver calls it once its engine is ready.
    std::uint32_t (*bind_adapters)();
    void* unused;
    std::uint32_t (*map_buffer)(void* address, std::uint32_t length, void** mapped);
    std::uint32_t (*unmap_buffer)(void* mapped, std::uint32_t length);
    // Answers a query of an adapter (frame size, address) into the request.
    std::uint32_t (*query)(void* binding_handle, HookRequest* request);
    std::uint32_t* unusual_paths;  // the hook's two statistic words
};

// The hook library's exports: the three services of its device.
extern "C" {
using HookVersionFunction = std::uint32_t (*)(std::uint32_t query);
using HookExchangeFunction = std::uint32_t (*)(const CallInTable* call_ins, HookServices* services);
using HookUnloadFunction = void (*)();
}
inline constexpr const char* kHookVersionSymbol = "plmxhook_version";
inline constexpr const char* kHookExchangeSymbol = "plmxhook_exchange";
inline constexpr const char* kHookUnloadSymbol = "plmxhook_unload";

}  // namespace korvell::fuser
