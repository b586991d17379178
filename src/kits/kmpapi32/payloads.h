// ISAKMP messages and payloads (RFC 2408 3, RFC 2407 4): bounded parsing through ByteReader and
// building into byte strings. Unknown payloads are kept as they came and skipped by the exchanges.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "kits/kmpapi32/lists.h"
#include "platform/wire.h"

namespace korvell::kmp {

namespace payload {
inline constexpr std::uint8_t None = 0;
inline constexpr std::uint8_t Sa = 1;
inline constexpr std::uint8_t Proposal = 2;
inline constexpr std::uint8_t Transform = 3;
inline constexpr std::uint8_t KeyExchange = 4;
inline constexpr std::uint8_t Id = 5;
inline constexpr std::uint8_t Cert = 6;
inline constexpr std::uint8_t CertRequest = 7;
inline constexpr std::uint8_t Hash = 8;
inline constexpr std::uint8_t Signature = 9;
inline constexpr std::uint8_t Nonce = 10;
inline constexpr std::uint8_t Notify = 11;
inline constexpr std::uint8_t Delete = 12;
inline constexpr std::uint8_t VendorId = 13;
inline constexpr std::uint8_t Attributes = 14;
}  // namespace payload

inline constexpr std::uint8_t kIsakmpVersion = 0x10;
inline constexpr std::uint8_t kFlagEncrypted = 0x01;
inline constexpr std::uint8_t kFlagCommit = 0x02;
inline constexpr std::uint32_t kDoiIpsec = 1;
inline constexpr std::uint32_t kSituationIdentityOnly = 1;
inline constexpr std::uint8_t kCertX509Signature = 4;
inline constexpr std::size_t kMaxDatagram = 65535;

using Cookie = std::array<std::uint8_t, 8>;

#pragma pack(push, 1)
struct IsakmpHeader {
    Cookie initiator_cookie;
    Cookie responder_cookie;
    std::uint8_t next_payload;
    std::uint8_t version;
    std::uint8_t exchange_type;
    std::uint8_t flags;
    wire::be32 message_id;
    wire::be32 length;
};
struct GenericHeader {
    std::uint8_t next_payload;
    std::uint8_t reserved;
    wire::be16 length;
};
#pragma pack(pop)
static_assert(sizeof(IsakmpHeader) == 28);
static_assert(sizeof(GenericHeader) == 4);

// One payload of a parsed message: where its generic header and its body lie in the plain text.
struct PayloadSpan {
    std::uint8_t type = 0;
    std::size_t offset = 0;  // of the generic header
    std::size_t length = 0;  // including the generic header
};

// A message as received: the header, the payload bytes (decrypted when they were encrypted) and
// where each payload lies in them.
struct Message {
    IsakmpHeader header{};
    SecretBytes body;  // decrypted payloads can hold hashes and passwords
    std::vector<PayloadSpan> payloads;
    std::size_t payload_end = 0;  // end of the last payload, before any padding

    const PayloadSpan* find(std::uint8_t type, std::size_t from = 0) const;
    View whole(const PayloadSpan& span) const { return View(body).subspan(span.offset, span.length); }
    View content(const PayloadSpan& span) const {
        return View(body).subspan(span.offset + sizeof(GenericHeader), span.length - sizeof(GenericHeader));
    }
    // The bytes from the payload after `span` to the end of the last payload.
    View after(const PayloadSpan& span) const {
        return View(body).subspan(span.offset + span.length, payload_end - span.offset - span.length);
    }
};

std::optional<IsakmpHeader> read_header(View datagram);
// Splits the payload chain that starts with `first`; nothing when a length runs past the data.
bool split_payloads(Message& message, std::uint8_t first);

// Builds a message: payloads are appended with their types; the chain is linked at the end.
class MessageBuilder {
  public:
    void add(std::uint8_t type, View content);
    // The payload bytes, chained, and the type of the first.
    SecretBytes chain() const;
    std::uint8_t first_type() const { return parts_.empty() ? payload::None : parts_.front().type; }
    // The chain from the payload at `index` onwards (for the quick-mode hashes).
    SecretBytes chain_from(std::size_t index) const;
    std::size_t count() const { return parts_.size(); }

  private:
    struct Part {
        std::uint8_t type;
        SecretBytes content;
    };
    std::vector<Part> parts_;
};

Bytes encode_header(const IsakmpHeader& header);

// SA payload bodies (DOI, situation, proposals).
Bytes encode_sa(const ProposalList& proposals);
std::optional<ProposalList> decode_sa(View content);

// The other payload bodies.
struct IdPayload {
    std::uint8_t type = 0;
    std::uint8_t protocol = 0;
    std::uint16_t port = 0;
    Bytes data;
};
Bytes encode_id(const IdPayload& id);
std::optional<IdPayload> decode_id(View content);

struct NotifyPayload {
    std::uint32_t doi = kDoiIpsec;
    std::uint8_t protocol = 0;
    std::uint16_t type = 0;
    Bytes spi;
    Bytes data;
};
Bytes encode_notify(const NotifyPayload& notify);
std::optional<NotifyPayload> decode_notify(View content);

struct DeletePayload {
    std::uint32_t doi = kDoiIpsec;
    std::uint8_t protocol = 0;
    std::uint8_t spi_size = 0;
    std::vector<Bytes> spis;
};
Bytes encode_delete(const DeletePayload& deleted);
std::optional<DeletePayload> decode_delete(View content);

}  // namespace korvell::kmp
