// An adapter that offers the IPsec task in software: it stands in front of a real adapter,
// answers the task query with capability words from the driver's settings, keeps the SAs the
// driver loads, encrypts and authenticates outgoing ESP frames by their SA handle, and verifies
// and decrypts arriving ESP frames of its inbound SAs before they go up; AH frames it signs and
// checks with HMAC-MD5 or HMAC-SHA-1.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/winnt/support/ndis.h"
#include "driver/winnt/support/offload.h"
#include "lib/libbsafe/cipher.h"

namespace korvell::ndis {

// The capability words of a setting: six numbers separated by blanks or commas (decimal or
// 0x hexadecimal); nothing when the text is not that.
std::optional<IpsecCapabilities> ParseIpsecCapabilities(std::string_view text);

class SoftOffloadAdapter final : public LowerAdapter {
  public:
    SoftOffloadAdapter(LowerAdapter& below, const IpsecCapabilities& capabilities);
    ~SoftOffloadAdapter() override;

    NdisStatus open(std::span<const Medium> offered, std::size_t& selected) override;
    NdisStatus close() override;
    // A frame with IPsec information leaves encrypted or signed; one whose SA is not here is
    // refused.
    NdisStatus send(NdisPacket& packet) override;
    NdisStatus transfer_data(const void* receive_context, std::uint32_t offset, std::uint32_t length,
                             NdisPacket& into, std::uint32_t& transferred) override;
    NdisStatus request(NdisRequest& request) override;
    void return_packet(NdisPacket& packet) override;
    std::string instance_name() const override;

    // An arriving frame, before the driver sees it: an ESP frame of an inbound SA is verified
    // and decrypted in place, an AH one verified, and it carries what was found in its IPsec
    // information.
    void received(NdisPacket& frame);

    std::size_t sa_count() const;
    bool enabled() const { return enabled_.load(); }

  private:
    struct Sa;
    NdisStatus add_sa(NdisRequest& request);
    NdisStatus add_ah(NdisRequest& request, const AddSaRecord& record);
    NdisStatus keep(NdisRequest& request, const AddSaRecord& record, std::unique_ptr<Sa> sa);
    static bool ah_icv(const Sa& sa, std::span<std::uint8_t> ip, bool check);
    NdisStatus delete_sa(NdisRequest& request);

    LowerAdapter& below_;
    IpsecCapabilities capabilities_;
    std::atomic<bool> enabled_{false};
    mutable std::mutex lock_;
    std::uint32_t next_handle_ = 1;
    std::map<std::uint32_t, std::unique_ptr<Sa>> sas_;  // by handle
};

}  // namespace korvell::ndis
