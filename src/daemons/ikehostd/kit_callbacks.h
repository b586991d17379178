// The callbacks that the kit calls for each peer context: identities, proposals, vendor payloads
// and attribute payloads. Each finds its records through the peer context.
#pragma once

#include <memory>
#include <optional>

#include "daemons/ikehostd/sadb.h"
#include "kits/kmpapi32/kmpapi32.h"

namespace korvell::ikehostd {

struct Daemon;

// Makes a peer context known to the callbacks; the entry goes when the record does.
void register_peer(kmp::PeerContext* context, Daemon* daemon, const std::shared_ptr<IsaRecord>& isa);

// Our phase-2 proposals against the peer's: the first group of ours that the offer answers, its
// pairs added to `answer` (when given) under the peer's protocols and proposal numbers with our
// SPIs. `lifetime` gets the seconds that the peer's matched transforms name, if any.
kmp::Result match_phase2(const kmp::ProposalList* ours, const kmp::ProposalList* peers,
                         kmp::ProposalList* answer, PsaRecord& psa, std::optional<std::uint32_t>& lifetime);

int id_callback(kmp::PeerContext* context, kmp::IdentityKind kind, int matches, const kmp::Identity* received,
                const std::uint8_t* certificate, std::uint32_t certificate_length);
kmp::Result proposal_callback(kmp::PeerContext* context, kmp::Role role, kmp::ExchangeType type,
                              std::uint32_t message_id, kmp::ProposalList* offered, kmp::ProposalList* answer,
                              const kmp::Identity* initiator, const kmp::Identity* responder);
kmp::Result np_payload_callback(kmp::PeerContext* context, int stage, void* area, std::uint8_t payload_type,
                                const kmp::Buffer* payload);
kmp::Result make_payload_callback(kmp::PeerContext* context, kmp::ExchangeType type, int stage,
                                  std::uint8_t* payload_type, kmp::Buffer* out);
kmp::Result config_mode_callback(kmp::PeerContext* context, std::uint32_t message_id, std::uint32_t flags,
                                 const kmp::Buffer* attributes, kmp::Buffer* out);

}  // namespace korvell::ikehostd
