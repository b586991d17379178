// Control requests to the driver's devices as the device layer dispatches them, to the engine on
// the in-memory adapter. The first input byte picks the row of the control table (one value past
// the rows takes the second byte as a function outside it), the third the caller and the device,
// the two after it the output length; the rest is the request's input.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "driver/common/vpndevice.h"
#include "memory_engine.h"

namespace ndis = korvell::ndis;
namespace engine = korvell::engine;

namespace {

constexpr std::size_t kPrefix = 5;
constexpr std::uint32_t kMaxOutput = 0x10000;

ndis::fuzzing::MemoryEngine* g_world = nullptr;

struct World {
    ndis::fuzzing::MemoryEngine memory;
    World() {
        g_world = &memory;
        engine::VpnDevicesStart();
        engine::SysCreateNamedEvents();
        engine::VpnDeviceSetReady(true);
        auto& link = engine::VpnDriverLink();
        link.adapter_interface = [](std::uint32_t index) -> engine::Interface* {
            return index == 0 && g_world->adapter ? &g_world->adapter->interface : nullptr;
        };
        link.set_adapter_address = [](engine::Interface&, std::uint32_t) {};
        link.miniport_name = [](const engine::Interface&) { return std::u16string(u"VpnMp"); };
        link.adapter_name = [](const engine::Interface&) { return std::u16string(u"eth0"); };
        link.note_windows_path = [](std::uint8_t) {};
        link.packet_control = [] { return std::uint32_t{0}; };
    }
    ~World() {
        engine::VpnDriverLink() = {};
        engine::VpnDevicesStop();
        g_world = nullptr;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    if (size < kPrefix)
        return 0;
    const auto rows = engine::VpnControlRows();
    const std::size_t pick = data[0] % (rows.size() + 1);
    const std::uint32_t code = engine::VpnControlCode(pick < rows.size() ? rows[pick].function : data[1]);
    engine::DeviceOpen open;
    open.caller = static_cast<engine::Caller>(data[2] % 3);
    open.device = static_cast<engine::DeviceKind>((data[2] >> 2) % 4);
    if (engine::VpnDeviceOpen(open) != engine::NtStatus::Success)
        return 0;
    const std::uint32_t output = std::min<std::uint32_t>((std::uint32_t{data[3]} << 8) | data[4], kMaxOutput);
    const std::size_t input = size - kPrefix;
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(input, output), 0);
    std::copy(data + kPrefix, data + size, buffer.begin());
    engine::ControlRequest request{code, buffer, static_cast<std::uint32_t>(input), output, &open};
    const auto answer = engine::VpnControlDispatch(request);
    (void)answer;
    engine::VpnDeviceClose(open);
    world.memory.clear();
    return 0;
}
