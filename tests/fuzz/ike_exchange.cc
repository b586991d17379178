// A datagram to a responding kit peer in each state of an exchange: fresh, after the first message
// of main mode, after the third (the keys derived, the fifth message still to come), after the
// first of aggressive mode, and with its ISAKMP SA established. The states come once from a real
// pre-shared-key exchange with an initiating peer and are copied for each input.
//
// The first input byte chooses the state (low three bits) and the form of the rest:
// - plain (bit 3 clear): the rest is the datagram, its cookies replaced by the state's unless
//   bit 5 is set;
// - encrypted (bit 3 set): exchange type, message id (4 bytes), first payload type, then the
//   payload chain, which is encrypted under the state's keys and IV, so that the payload handling
//   behind the decryption is reached. With bit 4, a leading HASH payload is replaced by the right
//   prf(SKEYID_a, M-ID | rest), as quick mode and informational messages carry it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <unistd.h>

#include "fuzz/ike_world.h"

namespace kmp = korvell::kmp;
using namespace korvell::fuzz;

namespace {

constexpr std::size_t kStateMask = 0x07;
constexpr std::uint8_t kEncryptedForm = 0x08, kFixHash = 0x10, kRawCookies = 0x20;

struct World : Peers {
    std::vector<std::unique_ptr<kmp::IsakmpSa>> states;  // index 0: none (a fresh responder)

    World() : Peers("fuzz-ike") {
        states.push_back(nullptr);
        const kmp::ProposalList request = phase1_request();
        kmp::Buffer* packet = nullptr;
        kmp::IKMPAllocateBuffer(&packet);
        kmp::Exchange exchange{};
        kmp::Status status{};
        // Main mode: a copy of the responder after messages 1 and 3, then established.
        kmp::IKMPInitiateISAKMPSA(client->context, &request, kmp::ExchangeMode::Main, packet, &status,
                                  &exchange);
        for (int message = 1; message <= 5 && kmp::IKMPBufferLength(packet) != 0; message += 2) {
            deliver(gateway->context, packet, nullptr);
            if (!gateway->context->sas.empty() && message != 5)
                states.push_back(clone(*gateway->context->sas.back()));
            if (message != 5)
                deliver(client->context, packet, &exchange);
        }
        if (!gateway->context->sas.empty() && gateway->context->sas.back()->established)
            states.push_back(clone(*gateway->context->sas.back()));
        // Aggressive mode: the responder after message 1.
        gateway->context->sas.clear();
        kmp::IKMPInitiateISAKMPSA(client->context, &request, kmp::ExchangeMode::Aggressive, packet, &status,
                                  &exchange);
        deliver(gateway->context, packet, nullptr);
        if (!gateway->context->sas.empty())
            states.push_back(clone(*gateway->context->sas.back()));
        kmp::IKMPReleaseBuffer(&packet);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    if (size < 1)
        return 0;
    const std::uint8_t form = data[0];
    const std::size_t state = (form & kStateMask) % world.states.size();
    kmp::PeerContext& context = *world.gateway->context;
    context.sas.clear();
    context.protocol_sas.clear();
    if (world.states[state])
        context.sas.push_back(clone(*world.states[state]));
    const kmp::IsakmpSa* sa = world.states[state].get();

    kmp::Bytes datagram(data + 1, data + size);
    if ((form & kEncryptedForm) != 0) {
        if (sa == nullptr)
            return 0;
        auto message = read_protected(data + 1, size - 1);
        if (!message)
            return 0;
        if ((form & kFixHash) != 0 && message->first == kmp::payload::Hash)
            message->chain = with_hash(*sa, message->message_id, {}, message->chain);
        auto built = encrypted(*sa, std::move(*message));
        if (!built)
            return 0;
        datagram = std::move(*built);
    } else if (sa != nullptr && (form & kRawCookies) == 0) {
        put_cookies(*sa, datagram);
    }
    receive(context, datagram);
    return 0;
}
