// Buffers, attribute, transform, proposal and negotiated lists, and the texts of results.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "kits/kmpapi32/state.h"

namespace korvell::kmp {
namespace {

template <typename T>
Result create(T** out) {
    if (out == nullptr)
        return result::BadArgument;
    *out = new (std::nothrow) T();
    return *out == nullptr ? result::NoMemory : result::Ok;
}

template <typename T>
Result release(T** handle) {
    if (handle == nullptr)
        return result::BadArgument;
    delete *handle;
    *handle = nullptr;
    return result::Ok;
}

struct ResultText {
    Result code;
    const char* text;
};

constexpr ResultText kTexts[] = {
    {result::Ok, "Success."},
    {result::WrongPassword, "The password of the certificate profile is wrong."},
    {result::HashCheckFailed,
     "The peer's hash did not check: most often the pre-shared keys of the two sides differ."},
    {result::SerialNumberTooLong, "The certificate's serial number is longer than 32 bits."},
    {result::BadArgument, "A kit call was given a missing or invalid argument."},
    {result::FileNotFound, "The file was not found."},
    {result::ProfileUnreadable, "The certificate profile could not be read: it is not a PKCS#12 file."},
    {result::NoCertificate, "No certificate is available for this exchange."},
    {result::CertificateUntrusted,
     "The peer's certificate was not issued by the profile's certification authority."},
    {result::CertificateExpired, "The peer's certificate has expired."},
    {result::CertificateNotYetValid, "The peer's certificate is not valid yet."},
    {result::SignatureInvalid, "The peer's signature did not verify against its certificate."},
    {result::DegenerateKeyExchange,
     "The peer sent an unusable Diffie-Hellman value; the exchange was refused."},
    {result::UnknownExchange, "The datagram belongs to no known exchange."},
    {result::Unauthenticated, "The peer is not authenticated yet."},
    {result::PeerReportedError, "The peer reported an error in a notification."},
    {result::NoPresharedKey, "No pre-shared key is stored for this peer's identity."},
    {result::KeyFileError, "The pre-shared-key file could not be read or written, or its password is wrong."},
    {result::IdentityRejected, "The peer's identity was refused."},
    {result::NotFound, "The item was not found."},
    {result::CryptoFailure, "A cryptographic operation failed."},
    {result::UnsupportedTransform, "The proposal names an algorithm that the kit does not support."},
    {result::OwnCertificateNotValidNow, "The profile's own certificate is not valid at this time."},
    {result::RevocationListMissing, "No revocation list is available, and one is required."},
    {result::CertificateRevoked, "The peer's certificate has been revoked by its certification authority."},
    {result::BadName, "The distinguished name could not be parsed."},
    {result::NotLoggedIn, "No certificate profile is logged in."},
    {result::ExchangeFailed, "The exchange failed."},
    {result::ConfigPending, "Quick mode is refused while configuration is pending."},
    {result::UnknownPeerContext, "The peer context is unknown."},
    {result::NoMemory, "Out of memory."},
    {result::BadProxyIdentity, "The proxy identities are unacceptable or match no policy."},
    {result::MalformedPayload, "A payload of the peer's message is malformed."},
    {result::EmptyOffer, "The peer offered no proposal."},
    {result::NoAcceptableProposal, "No proposal of the peer was acceptable."},
    {result::NotIsakmpProposal, "A phase-1 proposal named a protocol other than ISAKMP."},
    {result::ExchangeNotHandled, "The exchange type is not handled."},
    {result::NoIsakmpSa, "There is no usable ISAKMP SA with the peer."},
};

}  // namespace

KMP_EXPORT const char* IKMPGetErrString(Result code) {
    const auto low = static_cast<std::int16_t>(code & 0xFFFF);
    for (const auto& entry : kTexts)
        if (static_cast<std::int16_t>(entry.code) == low)
            return entry.text;
    return "Unknown result of the negotiator kit.";
}

KMP_EXPORT int IKMPQueryLogWarning(Result code) {
    const auto low = static_cast<std::int16_t>(code & 0xFFFF);
    return low == static_cast<std::int16_t>(result::OwnCertificateNotValidNow) ||
           low == static_cast<std::int16_t>(result::RevocationListMissing);
}

KMP_EXPORT std::uint32_t IKMPBufferLength(const Buffer* buffer) {
    return buffer == nullptr ? 0 : buffer->length;
}
KMP_EXPORT const std::uint8_t* IKMPBufferData(const Buffer* buffer) {
    return buffer == nullptr ? nullptr : buffer->bytes.data();
}
KMP_EXPORT Result IKMPAllocateBuffer(Buffer** buffer) {
    return create(buffer);
}
KMP_EXPORT Result IKMPCopyBuffer(Buffer* buffer, const void* data, std::uint32_t length) {
    if (buffer == nullptr || (data == nullptr && length != 0))
        return result::BadArgument;
    buffer->assign(View(static_cast<const std::uint8_t*>(data), length));
    return result::Ok;
}
KMP_EXPORT Result IKMPReleaseBuffer(Buffer** buffer) {
    return release(buffer);
}

KMP_EXPORT Result IKMPCreateAttributeList(AttributeList** list) {
    return create(list);
}
KMP_EXPORT Result IKMPAddAttributeToList(AttributeList* list, std::uint32_t flag, std::uint16_t type,
                                         std::uint32_t value, const Buffer* long_value) {
    if (list == nullptr)
        return result::BadArgument;
    Attribute attribute{type, value, std::nullopt, flag};
    if (long_value != nullptr && long_value->length != 0)
        attribute.long_value = Bytes(long_value->view().begin(), long_value->view().end());
    list->items.push_back(std::move(attribute));
    return result::Ok;
}
KMP_EXPORT Result IKMPEmptyAttributeList(AttributeList* list) {
    if (list == nullptr)
        return result::BadArgument;
    list->items.clear();
    return result::Ok;
}
KMP_EXPORT Result IKMPReleaseAttributeList(AttributeList** list) {
    return release(list);
}
KMP_EXPORT Result IKMPGetAttributeListCount(const AttributeList* list, std::uint32_t* count) {
    if (list == nullptr || count == nullptr)
        return result::BadArgument;
    *count = static_cast<std::uint32_t>(list->items.size());
    return result::Ok;
}
KMP_EXPORT Result IKMPGetAttributeListItem(const AttributeList* list, std::uint32_t index,
                                           std::uint16_t* type, std::uint32_t* value, Buffer* long_value) {
    if (list == nullptr || index >= list->items.size())
        return list == nullptr ? result::BadArgument : result::NotFound;
    const Attribute& attribute = list->items[index];
    if (type != nullptr)
        *type = attribute.type;
    if (value != nullptr)
        *value = attribute.value;
    if (long_value != nullptr) {
        if (attribute.long_value)
            long_value->assign(*attribute.long_value);
        else
            long_value->clear();
    }
    return result::Ok;
}
KMP_EXPORT Result IKMPFindAttribute(const AttributeList* list, std::uint16_t type, std::uint32_t* value) {
    if (list == nullptr || value == nullptr)
        return result::BadArgument;
    const auto number = list->number(type);
    if (!number)
        return result::NotFound;
    *value = *number;
    return result::Ok;
}

KMP_EXPORT Result IKMPCreateTransformList(TransformList** list) {
    return create(list);
}
KMP_EXPORT Result IKMPAddTransformAttributesToList(TransformList* list, std::uint8_t transform_id,
                                                   const AttributeList* attributes, std::uint32_t* index) {
    if (list == nullptr)
        return result::BadArgument;
    list->items.push_back(Transform{transform_id, attributes != nullptr ? *attributes : AttributeList{}});
    if (index != nullptr)
        *index = static_cast<std::uint32_t>(list->items.size() - 1);
    return result::Ok;
}
KMP_EXPORT Result IKMPEmptyTransformList(TransformList* list) {
    if (list == nullptr)
        return result::BadArgument;
    list->items.clear();
    return result::Ok;
}
KMP_EXPORT Result IKMPReleaseTransformList(TransformList** list) {
    return release(list);
}
KMP_EXPORT Result IKMPGetTransformListCount(const TransformList* list, std::uint32_t* count) {
    if (list == nullptr || count == nullptr)
        return result::BadArgument;
    *count = static_cast<std::uint32_t>(list->items.size());
    return result::Ok;
}
KMP_EXPORT Result IKMPGetTransformListItem(const TransformList* list, std::uint32_t index,
                                           std::uint8_t* transform_id, const AttributeList** attributes) {
    if (list == nullptr || index >= list->items.size())
        return list == nullptr ? result::BadArgument : result::NotFound;
    if (transform_id != nullptr)
        *transform_id = list->items[index].id;
    if (attributes != nullptr)
        *attributes = &list->items[index].attributes;
    return result::Ok;
}

KMP_EXPORT Result IKMPCreateRequestProposalList(ProposalList** list) {
    return create(list);
}
KMP_EXPORT Result IKMPAddProposalToRequestList(ProposalList* list, std::uint8_t protocol_id,
                                               const std::uint8_t* spi, std::uint32_t spi_size,
                                               std::uint8_t proposal_number,
                                               const TransformList* transforms) {
    constexpr std::uint32_t kMaxSpiSize = 16;
    if (list == nullptr || transforms == nullptr || spi_size > kMaxSpiSize ||
        (spi == nullptr && spi_size != 0))
        return result::BadArgument;
    Proposal proposal;
    proposal.number = proposal_number;
    proposal.protocol = protocol_id;
    proposal.spi.assign(spi, spi + spi_size);
    proposal.transforms = *transforms;
    list->items.push_back(std::move(proposal));
    return result::Ok;
}
KMP_EXPORT Result IKMPClearRequestList(ProposalList* list) {
    if (list == nullptr)
        return result::BadArgument;
    list->items.clear();
    return result::Ok;
}
KMP_EXPORT Result IKMPReleaseRequestProposalList(ProposalList** list) {
    return release(list);
}
KMP_EXPORT Result IKMPGetRequestProposalListCount(const ProposalList* list, std::uint32_t* count) {
    if (list == nullptr || count == nullptr)
        return result::BadArgument;
    *count = static_cast<std::uint32_t>(list->items.size());
    return result::Ok;
}
KMP_EXPORT Result IKMPGetRequestProposalListItem(const ProposalList* list, std::uint32_t index,
                                                 std::uint8_t* protocol_id, std::uint32_t* spi,
                                                 std::uint8_t* proposal_number,
                                                 const TransformList** transforms,
                                                 std::uint8_t* conjunction) {
    constexpr std::uint8_t kAnd = 255;
    if (list == nullptr || index >= list->items.size())
        return list == nullptr ? result::BadArgument : result::NotFound;
    const Proposal& proposal = list->items[index];
    if (protocol_id != nullptr)
        *protocol_id = proposal.protocol;
    if (spi != nullptr) {
        std::uint8_t raw[4] = {};
        const std::size_t size = std::min<std::size_t>(proposal.spi.size(), 4);
        std::copy(proposal.spi.begin(), proposal.spi.begin() + static_cast<std::ptrdiff_t>(size),
                  raw + 4 - size);
        std::memcpy(spi, raw, sizeof(*spi));
    }
    if (proposal_number != nullptr)
        *proposal_number = proposal.number;
    if (transforms != nullptr)
        *transforms = &proposal.transforms;
    if (conjunction != nullptr)
        *conjunction =
            index + 1 < list->items.size() && list->items[index + 1].number == proposal.number ? kAnd : 0;
    return result::Ok;
}

KMP_EXPORT Result IKMPCreateNegProposalList(NegotiatedList** list) {
    return create(list);
}
KMP_EXPORT Result IKMPReleaseNegProposalList(NegotiatedList** list) {
    return release(list);
}
KMP_EXPORT Result IKMPClearNegList(NegotiatedList* list) {
    if (list == nullptr)
        return result::BadArgument;
    list->items.clear();
    return result::Ok;
}
KMP_EXPORT Result IKMPGetNegListCount(const NegotiatedList* list, std::uint32_t* count) {
    if (list == nullptr || count == nullptr)
        return result::BadArgument;
    *count = static_cast<std::uint32_t>(list->items.size());
    return result::Ok;
}
KMP_EXPORT Result IKMPGetNegListItem(const NegotiatedList* list, std::uint32_t index, NegotiatedItem* item) {
    if (list == nullptr || item == nullptr || index >= list->items.size())
        return list == nullptr || item == nullptr ? result::BadArgument : result::NotFound;
    *item = list->items[index];
    return result::Ok;
}

}  // namespace korvell::kmp
