// The negotiator kit: IKEv1 (RFC 2407, 2408, 2409) and the certificate profile, behind plain calls.
// The kit builds and parses datagrams only: the caller owns the sockets and the timers. Every call
// is safe across threads; the calls on one peer context are serialised by that context.
//
// Results count by their low 16 bits: 0 is success, negative values are the codes of results.h,
// worded by IKMPGetErrString. Callbacks run inside the kit call that needs them.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "kits/kmpapi32/results.h"

#define KMP_EXPORT __attribute__((visibility("default")))

namespace korvell::kmp {

// Kit-owned handles.
struct Session;
struct PeerContext;
struct PeerContextList;
struct AttributeList;
struct TransformList;
struct ProposalList;
struct NegotiatedList;
struct Certificate;

// A kit buffer: the length of the data in use, then the data. Its storage is wiped when it is
// released or shrinks, since buffers carry keys.
struct Buffer;
KMP_EXPORT std::uint32_t IKMPBufferLength(const Buffer* buffer);
KMP_EXPORT const std::uint8_t* IKMPBufferData(const Buffer* buffer);

// What the kit reports after a received datagram or a call that starts an exchange.
enum class Status : std::uint32_t {
    Phase1Done = 0,           // as initiator; the last message, if any, is in the buffer
    Phase1DoneResponder = 1,  // as responder
    Phase1Continue = 2,       // send the buffer and expect an answer
    IsakmpNotify = 3,
    IsakmpDelete = 4,  // with an empty list: nothing happened (junk, forged or stale datagram)
    IsakmpError = 5,
    QuickDone = 6,           // as initiator; the negotiated list is filled, HASH(3) is in the buffer
    QuickDoneResponder = 7,  // as responder; the negotiated list is filled
    QuickContinue = 8,
    ProtocolNotify = 9,
    ProtocolDelete = 10,  // the list holds the deleted SPIs as received
    ProtocolError = 11,
    Failed = 12,
    Duplicate = 13,  // a repeated datagram of a finished exchange; the last answer, if any, is in the buffer
    TransactionContinue = 14,
    TransactionDone = 15,
    TransactionFailed = 16,
};

enum class ExchangeMode : std::uint32_t { Main = 0, Aggressive = 1 };
enum class Role : std::uint32_t { Initiator = 0, Responder = 1 };

// ISAKMP exchange types as they travel (RFC 2408 3.1, RFC 2409 5.5, 6.2).
enum class ExchangeType : std::uint8_t {
    Main = 2,
    Aggressive = 4,
    Informational = 5,
    Transaction = 6,
    Quick = 32,
};

// Protocol ids of proposals and negotiated SAs (RFC 2407 4.4.1).
namespace protocol {
inline constexpr std::uint8_t Isakmp = 1;
inline constexpr std::uint8_t Ah = 2;
inline constexpr std::uint8_t Esp = 3;
inline constexpr std::uint8_t Ipcomp = 4;
}  // namespace protocol

// Identification types (RFC 2407 4.6.2.1).
namespace id_type {
inline constexpr std::uint8_t Ipv4Address = 1;
inline constexpr std::uint8_t Fqdn = 2;
inline constexpr std::uint8_t UserFqdn = 3;
inline constexpr std::uint8_t Ipv4Subnet = 4;
inline constexpr std::uint8_t DerAsn1Dn = 9;
inline constexpr std::uint8_t KeyId = 11;
}  // namespace id_type

// An identity: type, protocol, port and the identification data in a kit buffer.
struct Identity {
    std::uint8_t type = 0;
    std::uint8_t protocol = 0;
    std::uint16_t port = 0;
    Buffer* data = nullptr;
};

// The caller's record of one exchange: the ISAKMP cookies, then the message id and state.
struct Exchange {
    std::array<std::uint8_t, 8> initiator_cookie{};
    std::array<std::uint8_t, 8> responder_cookie{};
    std::uint32_t message_id = 0;
    std::uint32_t state = 0;
    std::uint8_t exchange_type = 0;
    std::uint8_t role = 0;
    std::uint16_t reserved = 0;
    std::uint32_t spare[2] = {};
};
static_assert(sizeof(Exchange) == 36);

// Directions of a negotiated SA. Direction 0 is the SA with the peer's SPI, our outbound one.
inline constexpr std::uint32_t kDirectionOutbound = 0;
inline constexpr std::uint32_t kDirectionInbound = 1;
inline constexpr std::uint32_t kDirectionBoth = 2;

// One negotiated SA: protocol, SPI (CPI for IPComp) in network order, direction, and the four words
// that identify it to IKMPRemoveSA (for protocol 1: the 16 cookie bytes).
struct NegotiatedItem {
    std::uint8_t protocol = 0;
    std::uint32_t spi = 0;
    std::uint32_t direction = 0;
    std::array<std::uint32_t, 4> id{};
};

// Selectors of IKMPGetAttribute beside the attribute types of RFC 2407 4.5.
inline constexpr std::uint32_t kSelectorSummary = 0;        // printable description, nothing secret
inline constexpr std::uint32_t kSelectorKeyBytes = 0x8000;  // the cipher key, then the HMAC key

// The identity kinds handed to the identity callback.
enum class IdentityKind : std::uint32_t { PresharedKey = 1, Certificate = 3 };

using IdCallback = int (*)(PeerContext* context, IdentityKind kind, int identity_matches_certificate,
                           const Identity* received, const std::uint8_t* certificate,
                           std::uint32_t certificate_length);
using ProposalCallback = Result (*)(PeerContext* context, Role role, ExchangeType exchange_type,
                                    std::uint32_t message_id, ProposalList* offered, ProposalList* answer,
                                    const Identity* initiator, const Identity* responder);
// Payloads that the kit does not process itself (vendor ids), with their generic header.
using NPPayloadCallback = Result (*)(PeerContext* context, int stage, void* area, std::uint8_t payload_type,
                                     const Buffer* payload);
// Asked for each phase-1 message the kit sends; a non-zero payload type adds that payload.
using MakePayloadCallback = Result (*)(PeerContext* context, ExchangeType exchange_type, int stage,
                                       std::uint8_t* payload_type, Buffer* out);
// Each received attribute payload (with its generic header); the answer payload goes into out.
using ConfigModeCallback = Result (*)(PeerContext* context, std::uint32_t message_id, std::uint32_t flags,
                                      const Buffer* attributes, Buffer* out);

// Errors and logging.
KMP_EXPORT const char* IKMPGetErrString(Result result);
KMP_EXPORT int IKMPQueryLogWarning(Result result);
// With a non-zero flag, appends a line for each exchange step, notify and delete to the file at
// path (made owner-only); 0 closes it. Keys, nonces and passwords never reach the log.
KMP_EXPORT Result IKMPEnableLogging(int enable, std::string_view path);
// Called with the path of a file that the kit did not read because it is a link, a FIFO or a
// device rather than a regular file; the kit then goes on as for a missing file. Any thread may
// call it; null (the default) says nothing.
using RefusedFileCallback = void (*)(const char* path);
KMP_EXPORT void IKMPSetRefusedFileCallback(RefusedFileCallback callback);

// Buffers.
KMP_EXPORT Result IKMPAllocateBuffer(Buffer** buffer);
KMP_EXPORT Result IKMPCopyBuffer(Buffer* buffer, const void* data, std::uint32_t length);
KMP_EXPORT Result IKMPReleaseBuffer(Buffer** buffer);

// Session and profile.
KMP_EXPORT Result IKMPLogin(Session** session, std::string_view profile_path, std::string_view password,
                            std::string_view ini_path, std::uint32_t flags, std::uint32_t mask,
                            std::uint32_t reserved);
KMP_EXPORT Result IKMPLogout(Session** session);
// With a non-zero flag, a peer's certificate must also pass the revocation list that its
// distribution point names, which must be a local file (the kit opens no connections).
KMP_EXPORT Result IKMPRequireCRL(Session* session, int required);
KMP_EXPORT Result IKMPCreatePeerCtxList(PeerContextList** list);
// Frees a list made by IKMPCreatePeerCtxList (not the contexts it names) and clears the pointer.
KMP_EXPORT Result IKMPDestroyPeerCtxList(PeerContextList** list);
KMP_EXPORT Result IKMPPutProtectedKey(std::string_view key_file, std::string_view identity,
                                      std::string_view protection_password, std::uint32_t flags,
                                      const Buffer* key);

// Peer contexts.
KMP_EXPORT Result IKMPCreatePeerCxt(PeerContext** context, Session* session, const Identity* local,
                                    const Identity* remote, std::string_view key_file,
                                    std::string_view protection_password, IdCallback id_callback,
                                    ProposalCallback proposal_callback);
KMP_EXPORT Result IKMPSetNPPayloadCallback(PeerContext* context, NPPayloadCallback callback, void* area);
KMP_EXPORT Result IKMPSetMakePayloadCallback(PeerContext* context, MakePayloadCallback callback);
KMP_EXPORT Result IKMPSetConfigModeCallback(PeerContext* context, ConfigModeCallback callback);
KMP_EXPORT Result IKMPReleasePeerCxt(Session* session, PeerContext** context);

// Attribute, transform and proposal lists.
KMP_EXPORT Result IKMPCreateAttributeList(AttributeList** list);
KMP_EXPORT Result IKMPAddAttributeToList(AttributeList* list, std::uint32_t flag, std::uint16_t type,
                                         std::uint32_t value, const Buffer* long_value);
KMP_EXPORT Result IKMPEmptyAttributeList(AttributeList* list);
KMP_EXPORT Result IKMPReleaseAttributeList(AttributeList** list);
KMP_EXPORT Result IKMPGetAttributeListCount(const AttributeList* list, std::uint32_t* count);
// The attribute at index: its type, its value (a long value of up to 4 bytes also as a number) and,
// when long_value is given, its bytes.
KMP_EXPORT Result IKMPGetAttributeListItem(const AttributeList* list, std::uint32_t index,
                                           std::uint16_t* type, std::uint32_t* value, Buffer* long_value);
// The attribute of a type; NotFound when it is absent.
KMP_EXPORT Result IKMPFindAttribute(const AttributeList* list, std::uint16_t type, std::uint32_t* value);

KMP_EXPORT Result IKMPCreateTransformList(TransformList** list);
KMP_EXPORT Result IKMPAddTransformAttributesToList(TransformList* list, std::uint8_t transform_id,
                                                   const AttributeList* attributes, std::uint32_t* index);
KMP_EXPORT Result IKMPEmptyTransformList(TransformList* list);
KMP_EXPORT Result IKMPReleaseTransformList(TransformList** list);
KMP_EXPORT Result IKMPGetTransformListCount(const TransformList* list, std::uint32_t* count);
// The transform at index; the attribute list stays the transform list's.
KMP_EXPORT Result IKMPGetTransformListItem(const TransformList* list, std::uint32_t index,
                                           std::uint8_t* transform_id, const AttributeList** attributes);

KMP_EXPORT Result IKMPCreateRequestProposalList(ProposalList** list);
// Our SPI of a quick-mode proposal goes as given (2 bytes for a CPI), or in the first four bytes of
// a longer field in network order (a CPI in their low half). A reserved one, or none, is replaced
// by a random one; a well-known CPI stays when it names the proposal's one algorithm.
KMP_EXPORT Result IKMPAddProposalToRequestList(ProposalList* list, std::uint8_t protocol,
                                               const std::uint8_t* spi, std::uint32_t spi_size,
                                               std::uint8_t proposal_number, const TransformList* transforms);
KMP_EXPORT Result IKMPClearRequestList(ProposalList* list);
KMP_EXPORT Result IKMPReleaseRequestProposalList(ProposalList** list);
KMP_EXPORT Result IKMPGetRequestProposalListCount(const ProposalList* list, std::uint32_t* count);
// The proposal at index; conjunction is 255 when the next proposal has the same number (AND).
KMP_EXPORT Result IKMPGetRequestProposalListItem(const ProposalList* list, std::uint32_t index,
                                                 std::uint8_t* protocol, std::uint32_t* spi,
                                                 std::uint8_t* proposal_number,
                                                 const TransformList** transforms, std::uint8_t* conjunction);

KMP_EXPORT Result IKMPCreateNegProposalList(NegotiatedList** list);
KMP_EXPORT Result IKMPReleaseNegProposalList(NegotiatedList** list);
KMP_EXPORT Result IKMPClearNegList(NegotiatedList* list);
KMP_EXPORT Result IKMPGetNegListCount(const NegotiatedList* list, std::uint32_t* count);
KMP_EXPORT Result IKMPGetNegListItem(const NegotiatedList* list, std::uint32_t index, NegotiatedItem* item);

// Exchanges. The message to send is left in the packet buffer (length 0: none).
KMP_EXPORT Result IKMPInitiateISAKMPSA(PeerContext* context, const ProposalList* request, ExchangeMode mode,
                                       Buffer* packet, Status* status, Exchange* exchange);
KMP_EXPORT Result IKMPInitiateProtocolSA(PeerContext* context, const ProposalList* request,
                                         Exchange* exchange, const Identity* local_proxy,
                                         const Identity* remote_proxy, Buffer* packet, Status* status,
                                         NegotiatedList* negotiated);
KMP_EXPORT Result IKMPInitiateConfigMode(PeerContext* context, Exchange* exchange, const Buffer* attributes,
                                         Buffer* packet);
// Takes the datagram in the packet buffer; the answer replaces it.
KMP_EXPORT Result IKMPReceive(PeerContext* context, Buffer* packet, NegotiatedList* negotiated,
                              Status* status, Exchange* exchange);
// An informational message with one notification, protected when `protect` is set.
KMP_EXPORT Result IKMPMakeNotify(PeerContext* context, int protect, std::uint32_t doi, std::uint8_t protocol,
                                 const Buffer* spi, const Buffer* data, std::uint16_t type,
                                 std::uint32_t flags, Buffer* packet);
// An informational message deleting the SAs that the request list names (ISAKMP: the 16 cookie bytes).
KMP_EXPORT Result IKMPDeleteSAs(PeerContext* context, const ProposalList* request, Buffer* packet);
KMP_EXPORT Result IKMPGetNumberOfNotifyPayloads(PeerContext* context, std::uint32_t* count);
KMP_EXPORT Result IKMPGetNotifyPayload(PeerContext* context, std::uint32_t index, Buffer* payload);

// Negotiated SAs kept until removed.
KMP_EXPORT Result IKMPGetProxyIDs(PeerContext* context, std::uint32_t direction, std::uint8_t protocol,
                                  const std::uint32_t* spi, Identity* local, Identity* remote);
KMP_EXPORT Result IKMPGetAttribute(PeerContext* context, std::uint32_t direction, std::uint8_t protocol,
                                   std::uint32_t selector, const std::uint32_t* spi, Buffer* out);
KMP_EXPORT Result IKMPRemoveSA(PeerContext* context, const std::uint32_t* id, std::uint32_t direction,
                               std::uint8_t protocol);

// Certificates of the session's profile and of peers.
KMP_EXPORT Result IKMPGetMyVerifyCertificate(Session* session, std::uint32_t which, Buffer* out,
                                             void* reserved, std::uint32_t flags);
KMP_EXPORT Result IKMPGetCACertificate(Session* session, Buffer* out);
KMP_EXPORT Result IKMPGetEPFName(Session* session, const char** name);
// The type of the profile's verification key: 0 for RSA, non-zero for any other (DSS).
inline constexpr std::uint32_t kVerificationKeyRsa = 0;
inline constexpr std::uint32_t kVerificationKeyDss = 1;
KMP_EXPORT Result IKMPVerificationKeyType(Session* session, std::uint32_t* type);
KMP_EXPORT Result IKMPLoadCertificate(Session* session, const Buffer* der, std::uint32_t flags,
                                      Certificate** certificate);
KMP_EXPORT Result IKMPRemoveCertificate(Session* session, Certificate* certificate);
KMP_EXPORT Result IKMPGetCertVersion(Session* session, const Certificate* certificate, std::int16_t* version);
KMP_EXPORT Result IKMPGetCertIssuer(Session* session, const Certificate* certificate, Buffer* out);
KMP_EXPORT Result IKMPGetCertSubject(Session* session, const Certificate* certificate, Buffer* out);
KMP_EXPORT Result IKMPGetCertSubjectCommonName(Session* session, const Certificate* certificate, Buffer* out);
KMP_EXPORT Result IKMPGetCertEMailAddress(Session* session, const Certificate* certificate, Buffer* out);
KMP_EXPORT Result IKMPGetCertValidity(Session* session, const Certificate* certificate,
                                      std::time_t* not_before, std::time_t* not_after);
KMP_EXPORT Result IKMPGetCertDistributionPoint(Session* session, const Certificate* certificate, Buffer* out);
KMP_EXPORT Result IKMPGetNumberCertAltNames(Session* session, const Certificate* certificate,
                                            std::uint16_t* count);
KMP_EXPORT Result IKMPGetCertAltName(Session* session, const Certificate* certificate, std::uint32_t index,
                                     std::uint32_t* type, Buffer* out);
// The serial number as a 32-bit value; SerialNumberTooLong when it needs IKMPGetCertLongSerialNumber.
KMP_EXPORT Result IKMPGetCertSerialNumber(Session* session, const Certificate* certificate,
                                          std::uint32_t* serial);
KMP_EXPORT Result IKMPGetCertLongSerialNumber(Session* session, const Certificate* certificate, Buffer* out);
KMP_EXPORT Result IKMPGetCertNumberOfPolicyOIDs(Session* session, const Certificate* certificate,
                                                std::uint32_t* count);
KMP_EXPORT Result IKMPGetCertPolicyOID(Session* session, const Certificate* certificate, std::uint32_t index,
                                       Buffer* out);
KMP_EXPORT Result IKMPGetPublicKey(Session* session, const Certificate* certificate, Buffer* out);
KMP_EXPORT Result IKMPGetCertFingerprint(Session* session, const Certificate* certificate, Buffer* out);

// Distinguished names as text ("c=US, o=Korvell, cn=alice", in the order of the DER) and back.
KMP_EXPORT Result IKMPASNDNToString(const Buffer* der, Buffer* text);
KMP_EXPORT Result IKMPDNStringToASN(std::string_view text, Buffer* der);

}  // namespace korvell::kmp
