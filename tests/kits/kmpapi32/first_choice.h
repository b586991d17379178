// The answers of a test peer that plays the gateway over the kit: every identity is accepted, and
// each offer is answered with its first choice.
#pragma once

#include <cstdint>

#include "kits/kmpapi32/kmpapi32.h"

namespace korvell::kmp {

inline int accept_any_identity(PeerContext*, IdentityKind, int, const Identity*, const std::uint8_t*,
                               std::uint32_t) {
    return 1;
}

// The first transform of each proposal of the first group (the proposals that share the first
// one's number), with fresh SPIs of the answering side; outside a quick mode only the first
// proposal.
inline Result answer_first_choice(PeerContext*, Role role, ExchangeType type, std::uint32_t,
                                  ProposalList* offered, ProposalList* answer, const Identity*,
                                  const Identity*) {
    if (role != Role::Responder)
        return result::Ok;
    std::uint32_t count = 0;
    IKMPGetRequestProposalListCount(offered, &count);
    std::uint8_t first_number = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t protocol = 0, number = 0, conjunction = 0;
        std::uint32_t spi = 0;
        const TransformList* transforms = nullptr;
        IKMPGetRequestProposalListItem(offered, i, &protocol, &spi, &number, &transforms, &conjunction);
        if (i == 0)
            first_number = number;
        if (number != first_number)
            break;
        std::uint8_t transform = 0;
        const AttributeList* attributes = nullptr;
        IKMPGetTransformListItem(transforms, 0, &transform, &attributes);
        TransformList* one = nullptr;
        IKMPCreateTransformList(&one);
        IKMPAddTransformAttributesToList(one, transform, attributes, nullptr);
        IKMPAddProposalToRequestList(answer, protocol, nullptr, 0, number, one);
        IKMPReleaseTransformList(&one);
        if (type != ExchangeType::Quick)
            break;
    }
    return result::Ok;
}

}  // namespace korvell::kmp
