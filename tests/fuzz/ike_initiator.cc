// A datagram to an initiating kit peer in each state of its exchanges: main mode after its first,
// third and fifth message (waiting for the second, fourth and sixth), its ISAKMP SA established,
// a quick mode of its own under way (without and with a Diffie-Hellman exchange of its own), and
// aggressive mode after its first message. The states come once from a real pre-shared-key
// exchange with a responding peer and are copied for each input.
//
// The first input byte chooses the state (low three bits) and the form of the rest:
// - plain (bit 3 clear): the rest is the datagram, its cookies replaced by the state's unless
//   bit 5 is set;
// - encrypted (bit 3 set): exchange type, message id (4 bytes), first payload type, then the
//   payload chain, which is encrypted under the state's keys and the IV of its exchange. Unless
//   bit 5 is set, the message id is that of the state's quick mode under way, if it has one. With
//   bit 4, a leading HASH payload is replaced by the right one: prf(SKEYID_a, M-ID | Ni_b | rest)
//   for the answer to the state's own quick mode, prf(SKEYID_a, M-ID | rest) otherwise.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "fuzz/ike_world.h"

namespace kmp = korvell::kmp;
using namespace korvell::fuzz;

namespace {

constexpr std::size_t kStateMask = 0x07;
constexpr std::uint8_t kEncryptedForm = 0x08, kFixHash = 0x10, kAsGiven = 0x20;
constexpr std::uint16_t kP2Group = 3, kEncapsulation = 4, kAuthAlgorithm = 5;
constexpr std::uint32_t kTunnelMode = 1, kHmacSha1 = 2;
constexpr std::uint8_t kEsp3Des = 3;
constexpr int kMainModeAnswers = 3;

kmp::ProposalList quick_request(std::uint32_t group) {
    if (group == 0)
        return offer(kmp::protocol::Esp, kEsp3Des,
                     {{kEncapsulation, kTunnelMode}, {kAuthAlgorithm, kHmacSha1}});
    return offer(kmp::protocol::Esp, kEsp3Des,
                 {{kEncapsulation, kTunnelMode}, {kAuthAlgorithm, kHmacSha1}, {kP2Group, group}});
}

struct World : Peers {
    std::vector<std::unique_ptr<kmp::IsakmpSa>> states;

    void keep() {
        if (!client->context->sas.empty())
            states.push_back(clone(*client->context->sas.back()));
    }

    World() : Peers("fuzz-ike-initiator") {
        const kmp::ProposalList request = phase1_request();
        kmp::Buffer* packet = nullptr;
        kmp::IKMPAllocateBuffer(&packet);
        kmp::Exchange exchange{};
        kmp::Status status{};
        // Main mode: the initiator after messages 1, 3 and 5, then established.
        kmp::IKMPInitiateISAKMPSA(client->context, &request, kmp::ExchangeMode::Main, packet, &status,
                                  &exchange);
        keep();
        for (int answer = 0; answer < kMainModeAnswers && kmp::IKMPBufferLength(packet) != 0; ++answer) {
            deliver(gateway->context, packet, nullptr);
            deliver(client->context, packet, &exchange);
            keep();
        }
        // Quick mode of its own, waiting for the answer: once without and once with PFS.
        for (const std::uint32_t group : {std::uint32_t{0}, kModp768}) {
            const kmp::ProposalList quick = quick_request(group);
            kmp::NegotiatedList* negotiated = nullptr;
            kmp::IKMPCreateNegProposalList(&negotiated);
            kmp::IKMPInitiateProtocolSA(client->context, &quick, &exchange, nullptr, nullptr, packet, &status,
                                        negotiated);
            kmp::IKMPReleaseNegProposalList(&negotiated);
            keep();
            if (!client->context->sas.empty())
                client->context->sas.back()->exchanges.clear();
        }
        // Aggressive mode: the initiator after message 1.
        client->context->sas.clear();
        kmp::IKMPInitiateISAKMPSA(client->context, &request, kmp::ExchangeMode::Aggressive, packet, &status,
                                  &exchange);
        keep();
        kmp::IKMPReleaseBuffer(&packet);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    if (size < 1 || world.states.empty())
        return 0;
    const std::uint8_t form = data[0];
    const kmp::IsakmpSa& sa = *world.states[(form & kStateMask) % world.states.size()];
    kmp::PeerContext& context = *world.client->context;
    context.sas.clear();
    context.protocol_sas.clear();
    context.sas.push_back(clone(sa));

    kmp::Bytes datagram(data + 1, data + size);
    if ((form & kEncryptedForm) != 0) {
        auto message = read_protected(data + 1, size - 1);
        if (!message)
            return 0;
        const kmp::Phase2* own = nullptr;
        if (!sa.exchanges.empty() && (form & kAsGiven) == 0) {
            own = &sa.exchanges.begin()->second;
            message->message_id = own->message_id;
        }
        if ((form & kFixHash) != 0 && message->first == kmp::payload::Hash)
            message->chain = with_hash(sa, message->message_id,
                                       own != nullptr ? own->initiator_nonce : kmp::Bytes{}, message->chain);
        auto built = encrypted(sa, std::move(*message));
        if (!built)
            return 0;
        datagram = std::move(*built);
    } else if ((form & kAsGiven) == 0) {
        put_cookies(sa, datagram);
    }
    receive(context, datagram);
    return 0;
}
