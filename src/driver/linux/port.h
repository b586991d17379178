// One adapter as the driver's edges see it on Linux: the lower TAP device is the real adapter
// below (what it reads is the adapter's ingress, what is written to it leaves by the adapter),
// the upper TAP device is the host's protocols above (what it reads is the host's egress,
// what is written to it the host receives). Frames are read into fixed slots and handed to the
// edges in batches; everything the edges hand back is written at once, or joined within a batch
// (vnet.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "driver/linux/fd.h"
#include "driver/linux/interposer.h"
#include "driver/linux/rtnl.h"
#include "driver/winnt/support/adapter.h"
#include "driver/winnt/support/ndis.h"
#include "driver/winnt/support/soft_offload.h"

namespace korvell::linuxdrv {

// Frame buffers with their descriptors, taken and given back by the I/O thread and the
// edges' completions.
class FrameSlots {
  public:
    FrameSlots(std::size_t count, std::size_t size);
    ndis::NdisPacket* take();
    void give(ndis::NdisPacket* packet);
    std::span<std::uint8_t> room(ndis::NdisPacket* packet);
    std::size_t size() const { return size_; }
    // Sets the frame's length after a read.
    void fill(ndis::NdisPacket* packet, std::size_t length);

  private:
    std::size_t size_;
    std::vector<std::uint8_t> memory_;
    std::vector<ndis::NdisPacket> packets_;
    std::vector<ndis::NdisBuffer> buffers_;
    std::vector<ndis::NdisPacket*> free_;
    std::mutex guard_;
};

// What the driver changed on an adapter, so that a stop or --detach can put it back.
struct AdapterChanges {
    int index = 0;
    std::string name;
    std::uint32_t original_mtu = 0;  // 0: the MTU was not changed
    int original_accept_local = -1;  // -1: not changed
    int original_arp_announce = -1;  // -1: not changed
};

class Port;

class LowerTap final : public ndis::LowerAdapter {
  public:
    explicit LowerTap(Port& port) : port_(port) {}
    ndis::NdisStatus open(std::span<const ndis::Medium> offered, std::size_t& selected) override;
    ndis::NdisStatus close() override;
    ndis::NdisStatus send(ndis::NdisPacket& packet) override;
    ndis::NdisStatus transfer_data(const void* context, std::uint32_t offset, std::uint32_t length,
                                   ndis::NdisPacket& into, std::uint32_t& transferred) override;
    ndis::NdisStatus request(ndis::NdisRequest& request) override;
    void return_packet(ndis::NdisPacket& packet) override;
    std::string instance_name() const override;

  private:
    Port& port_;
};

class UpperTap final : public ndis::UpperProtocol {
  public:
    UpperTap(Port& port, int raw_socket) : port_(port), raw_socket_(raw_socket) {}
    std::span<const ndis::Medium> media() const override;
    void indicate_receive_packets(std::span<ndis::NdisPacket*> packets) override;
    void indicate_receive(const void* context, std::span<const std::uint8_t> header,
                          std::span<const std::uint8_t> lookahead, std::uint32_t packet_size) override;
    void indicate_receive_complete() override {}
    void send_complete(ndis::NdisPacket& packet, ndis::NdisStatus status) override;
    void transfer_data_complete(ndis::NdisPacket&, ndis::NdisStatus, std::uint32_t) override {}
    void indicate_status(ndis::NdisStatus, std::span<std::uint8_t>) override {}
    void indicate_status_complete() override {}
    void request_complete(ndis::NdisRequest&, ndis::NdisStatus) override {}
    bool provoke_resolution(std::span<const std::uint8_t> datagram) override;

  private:
    Port& port_;
    int raw_socket_;
};

struct PortSettings {
    std::uint32_t mtu_reduction = 0;  // MTUAdj: lowers the link's MTU when nonzero
    int raw_socket = -1;              // for the echo that provokes link resolution
    // The IPsec task in software in front of the adapter, with these capability words.
    std::optional<ndis::IpsecCapabilities> software_offload;
};

class Port {
  public:
    // TAP devices and their hooks, and the adapter bound; the adapter's own frames still pass
    // the driver by until redirect(). Null (errno set) when any step fails.
    static std::unique_ptr<Port> open(Rtnl& rtnl, const LinkInfo& link, const PortSettings& settings);
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    bool redirect() { return path_->redirect(); }
    // Takes the hooks off the adapter: its frames flow past the driver again.
    void release() { path_->release(); }

    int index() const { return link_.index; }
    const std::string& name() const { return link_.name; }
    int lower_fd() const { return path_->lower().fd(); }
    int upper_fd() const { return path_->upper().fd(); }
    const AdapterChanges& changes() const { return changes_; }
    ndis::Adapter& adapter() { return *adapter_; }

    // Reads what waits on a TAP device, in batches, and hands it to the edges.
    void lower_readable();
    void upper_readable();
    // Whether the frame slots hold the frames of a link of this MTU.
    bool holds_frames_of(std::uint32_t mtu) const;
    // A change of the link: carrier, MTU.
    void link_changed(Rtnl& rtnl, const LinkInfo& link);
    // An IPv4 address of the link came or went.
    void address_added(const AddressInfo& address);
    void address_removed(const AddressInfo& address);

  private:
    friend class LowerTap;
    friend class UpperTap;
    Port(const LinkInfo& link, std::unique_ptr<Interposer> path, int raw_socket);

    bool write_chain(int fd, const ndis::NdisPacket& packet);
    // One read of a device: its ordinary frames, each in a slot, appended to `made_`. False
    // when nothing waited or no slot was free.
    bool read_once(const Tap& tap, FrameSlots& slots, std::vector<std::uint8_t>& spill);

    LinkInfo link_;
    std::unique_ptr<Interposer> path_;
    FrameSlots lower_slots_;
    FrameSlots upper_slots_;
    // What a read brings beyond its slot: a run of TCP, made whole here before it is cut.
    std::vector<std::uint8_t> lower_spill_;
    std::vector<std::uint8_t> upper_spill_;
    std::vector<ndis::NdisPacket*> made_;
    LowerTap lower_{*this};
    UpperTap upper_;
    std::unique_ptr<ndis::SoftOffloadAdapter> offload_;
    std::unique_ptr<ndis::Adapter> adapter_;
    AdapterChanges changes_;
    bool carrier_ = true;
};

// Raises the switches of the adapter `changes` names that the driver needs: frames it hands up
// may carry the host's own source address (accept_local), and the echo from 127.0.0.1 that
// provokes a resolution must make an ARP request that the neighbour answers (arp_announce).
// Each switch raised is recorded with its old value.
void raise_adapter_switches(AdapterChanges& changes);

// Puts an adapter back as the driver found it.
void restore_adapter(Rtnl& rtnl, const AdapterChanges& changes);

}  // namespace korvell::linuxdrv
