// Frames into the packet engine through the in-memory adapter: received from the wire (bit 0 of
// the first input byte clear) or sent by the host stack (set). The rest is the frame. A received
// frame is indicated and the receive worker's batch run inline; a sent one walks the transmit
// stages through the transmit worker's work.
#include <cstdint>

#include "memory_engine.h"

namespace ndis = korvell::ndis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ndis::fuzzing::MemoryEngine world;
    if (size < 2 || !world.adapter)
        return 0;
    ndis::fuzzing::Held held(ndis::testing::Frame(data + 1, data + size));
    if ((data[0] & 1) == 0) {
        ndis::ProtocolReceivePacket(*world.adapter, held.packet);
        ndis::ReceiveWork(*world.adapter);
    } else {
        // The send is completed at once (the bytes are copied). The transmit worker, woken by
        // it, may take the batch before the inline run does; then it walks it meanwhile.
        ndis::NdisPacket* one[] = {&held.packet};
        ndis::MiniportSendPackets(*world.adapter, one);
        ndis::TransmitWork(*world.adapter);
    }
    world.clear();
    return 0;
}
