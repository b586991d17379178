// The tunnel daemon: the client's tunnel table and its user-space IPsec data path. It keeps every
// live tunnel keyed by id, installs each in the packet driver, serves Add, Update, Delete and
// DeleteAll, takes the packets the driver hands up, runs them through the transforms and hands
// them back, and expires and re-keys tunnels by lifetime, idle time and volume.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "daemons/tunmgrd/nat.h"
#include "lib/libuser/paths.h"
#include "lib/libvpn/crypto_ring.h"
#include "lib/libvpn/tunnel_record.h"
#include "lib/libvpn/xform.h"
#include "lib/libvpnapi/channel.h"
#include "platform/address_text.h"

namespace korvell::tunmgrd {

inline constexpr std::uint32_t kOwnId = 3;
inline constexpr std::uint32_t kIkehostd = 2;
inline constexpr std::uint32_t kStatictund = 5;
inline constexpr std::uint32_t kGatewayControl = 7;
inline constexpr std::uint32_t kApiLibrary = 9;
inline constexpr int kReceiveTimeout = 20;
inline constexpr int kSendTimeout = 180;
inline constexpr int kUpdateTimeout = 60;
inline constexpr std::size_t kStripeCount = 17;
inline constexpr std::size_t kDeleteAllPass = 1024;

// Record flags as this daemon reads and writes them.
namespace flag {
inline constexpr std::uint32_t Dynamic = 0x2;
inline constexpr std::uint32_t Rekeying = 0x20;
inline constexpr std::uint32_t Restart = 0x40;
inline constexpr std::uint32_t Expired = 0x80;
inline constexpr std::uint32_t Unkeyed = 0x100;
inline constexpr std::uint32_t KernelKeyed = 0x10000;
inline constexpr std::uint32_t KernelRefresh = 0x40000;
inline constexpr std::uint32_t QueryPeer = 0x400000;
inline constexpr std::uint32_t KernelTried = 0x800000;
inline constexpr std::uint32_t ExpiredInKernel = 0x20000;
inline constexpr std::uint32_t NoLocalCheck = 0x100000;
inline constexpr std::uint32_t Owned = 0x200000;
inline constexpr std::uint32_t KeepAlive = 0x1000000;
}  // namespace flag

// The driver's control requests of the tunnel path.
namespace ioctl {
inline constexpr std::uint32_t TunnelAdd = 0xCD1430A0;
inline constexpr std::uint32_t TunnelFlush = 0xCD1430A4;
inline constexpr std::uint32_t TunnelDelete = 0xCD1430A8;
inline constexpr std::uint32_t KcryptSetParams = 0xCD1430D8;
inline constexpr std::uint32_t TunnelKey = 0xCD1430B0;
inline constexpr std::uint32_t TunnelUnkey = 0xCD1430B4;
inline constexpr std::uint32_t TunnelQuery = 0xCD1430B8;
inline constexpr std::uint32_t CryptoRingInfo = 0xCD14340C;
}  // namespace ioctl

// The kernel-key request; its two key blocks travel right behind it in the same buffer.
struct TunnelKeyRequest {
    wire::le32 tunnel_id;
    wire::le32 key_block_length;
    wire::le32 inbound_low;
    wire::le32 inbound_high;
    wire::le32 outbound_low;
    wire::le32 outbound_high;
    wire::le32 idle_minutes;
    wire::le16 path_mtu;
    wire::le16 unused30;
    wire::le32 flags;  // answered: the kernel's tunnel flags
    wire::le32 spi2;
    wire::le32 spi1;
    wire::le32 key_block1;  // non-zero: a block follows
    wire::le32 key_block2;
    wire::le32 unused52;
};
static_assert(sizeof(TunnelKeyRequest) == 56);
inline constexpr std::uint32_t kUnkeyEspLength = 12;
inline constexpr std::uint32_t kUnkeyAhLength = 8;
inline constexpr std::uint32_t kKernelExpired = 0x20000;
inline constexpr std::uint32_t kKernelUnkeyed = 0x100;

// What the daemon asks of the driver; the real one is the packet device, tests give their own.
class Driver {
  public:
    virtual ~Driver() = default;
    // A status word, 0 for success.
    virtual std::uint32_t control(std::uint32_t code, std::span<const std::uint8_t> input) = 0;
    virtual bool write(std::span<const std::uint8_t> packet) = 0;
    // A request with an answer; the status word, `transferred` the bytes answered.
    virtual std::uint32_t request(std::uint32_t code, std::span<const std::uint8_t> input,
                                  std::span<std::uint8_t> /*output*/, std::size_t& transferred) {
        transferred = 0;
        return control(code, input);
    }
};

// The shared rings as this daemon drives them, with the driver's two synchronisation events.
struct RingPort {
    vpn::CryptoRing* receive = nullptr;
    vpn::CryptoRing* send = nullptr;
    bool polled = false;
    // Waits on SyncTunmgrdEvent; true when it was set, false after the time limit.
    std::function<bool(std::chrono::milliseconds)> wait_receive;
    // Sets SyncDriverEvent; false when that failed.
    std::function<bool()> signal_send;
    std::mutex receive_lock;
    std::mutex send_lock;
    bool found_nothing = false;
};

// Gives the calling thread the priority that tunmgrd.encrypt_thread_priority names in the
// Windows scale (-15 idle, -2 lowest, -1 below normal, 0 normal, 1 above normal, 2 highest,
// 15 time critical); another value, or one the system refuses, is reported and changes nothing.
bool set_ring_thread_priority(int priority);

struct Settings {
    std::uint16_t encap_port = vpn::kUdpEncapsulationPort;  // tunmgrd.udp_encap_port
    int thread_count = 1;                                   // tunmgrd.thread_count
    int sleep_quantum_ms = 1500;                            // tunmgrd.encrypt_sleep_quantum
    int replay_words = 1;                                   // tunmgrd.replay_window_size_in_num_of_ulongs
    int debug = 0;                                          // tunmgrd.debug
    bool notify_ikehostd = true;                            // tunmgrd.notify_ikehostd
    bool notify_statictund = false;                         // tunmgrd.notify_statictund
    bool verify_exit = true;                                // tunmgrd.verify_packet_exiting_tunnel
    bool allow_icmp_exit = true;                            // tunmgrd.allow_icmp_exiting_tunnel
    bool log_tcp_syn = false;                               // tunmgrd.log_tcp_syn
    bool log_icmp_echo = false;                             // tunmgrd.log_icmp_echo_echo_reply
    bool log_udp = false;                                   // tunmgrd.log_udp
    int timer_frequency = 1;                                // tunmgrd.timer_frequency
    int rekey_frequency = 15;                               // tunmgrd.rekey_frequency
    int query_peer_interval = 2;                            // tunmgrd.query_peer_interval
    bool polled = false;                                    // tunmgrd.polled_shared_memory
    int ring_threads = 1;                                   // tunmgrd.sm_thread_count
    int ring_priority = 0;                                  // tunmgrd.encrypt_thread_priority
    vpn::XformSettings xform;

    static Settings from_config();
};

// One tunnel with the cipher state made from its keys.
struct Entry {
    std::unique_ptr<vpn::Tunnel> tunnel;
    std::array<vpn::SaCiphers, 2> ciphers;
};

// Messages to other daemons go out from a thread of their own, so that a partner that does not
// answer never holds up packets or the message loop.
class Notifier {
  public:
    using Job = std::function<void()>;
    Notifier();
    ~Notifier();
    void post(Job job);
    // Waits until every posted job has run.
    void drain();

  private:
    void run(const std::stop_token& stop);
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable_any idle_;
    std::deque<Job> jobs_;
    bool running_ = false;
    std::jthread thread_;
};

// A packet thread's buffer: head room in front of the packet, so that headers go on in place.
inline constexpr std::size_t kHeadRoom = 268;
inline constexpr std::size_t kReadArea = 0x10020;
inline constexpr std::size_t kPacketHeader = sizeof(vpn::VpnPacketHeader);
inline constexpr std::size_t kPacketBufferSize = kHeadRoom + kReadArea + 64;

struct PacketBuffer {
    std::array<std::uint8_t, kPacketBufferSize> bytes{};
    // Where a read puts header and packet: the packet then starts where the head room ends.
    std::span<std::uint8_t> read_area() {
        return std::span(bytes).subspan(kHeadRoom - kPacketHeader, kReadArea);
    }
};

// A file the config watcher looks at and what loads it (a null path: the file is missing).
struct WatchedFile {
    std::function<std::string()> path;
    std::function<bool(const std::string*)> loader;
    std::optional<std::timespec> kept;  // modification time last loaded
};
// portcontrol.cf's loader: the vpn tool, run to its end.
bool portcontrol_load(const std::string* path);

struct Daemon {
    Settings settings;
    Driver* driver = nullptr;
    // Whether an address (network order, as it lies in memory) is one of this computer's.
    std::function<bool(std::uint32_t)> is_local;
    // Sends a request that carries only a tunnel id (Rekey); the sender's status.
    std::function<int(std::uint32_t destination, vpnapi::MessageType type, std::uint32_t tunnel_id)>
        send_request;
    // Sends the 4-byte keep-alive to a gateway (address as it lies in memory, port in host order).
    std::function<void(std::uint32_t address, std::uint16_t port)> send_keepalive;
    // Sends RekeyTemplate's 12-byte body to the key-exchange daemon; the sender's status.
    std::function<int(std::span<const std::uint8_t> body)> send_rekey_template;
    // Makes the next local-address test read the adapters again (after the driver's change notice).
    std::function<void()> refresh_interfaces;
    // Seconds for the path MTU's aging.
    std::function<std::uint32_t()> clock_s;
    std::uint16_t keepalive_port = 0;

    std::shared_mutex main;
    std::array<std::mutex, kStripeCount> stripes;
    std::mutex expiry;
    std::map<std::uint32_t, Entry> table;  // by id >> 1
    std::atomic<std::uint32_t> minute{1};
    std::atomic<bool> message_busy{false};
    // Threads waiting to take `main` for writing: the ring thread lets go of its read hold for them.
    std::atomic<int> writers_waiting{0};
    // Wakes a ring thread that waits on the driver with its read hold (sets SyncTunmgrdEvent).
    std::function<void()> wake_ring;
    // Gateways (as they lie in memory) that may ask for a template rekey, and those asked this period.
    std::mutex template_lock;
    std::set<std::uint32_t> template_gateways;
    std::set<std::uint32_t> template_asked;
    std::array<std::atomic<bool>, 2> partner_answered{};  // ikehostd, statictund
    std::unique_ptr<vpn::Transforms> transforms;
    Notifier notifier;

    explicit Daemon(const Settings& s);

    std::mutex& stripe(std::uint32_t tunnel_id) { return stripes[(tunnel_id >> 1) % kStripeCount]; }
    Entry* find(std::uint32_t tunnel_id);

    // Message handlers; each returns the response status (0 success, 1 failure).
    std::uint8_t add(std::unique_ptr<vpn::Tunnel> tunnel);
    std::uint8_t update(std::unique_ptr<vpn::Tunnel> tunnel);
    std::uint8_t remove(std::uint32_t tunnel_id);
    void delete_all(std::uint32_t owner);
    // Takes `main` for writing, ahead of a ring thread that holds it for reading across a burst.
    std::unique_lock<std::shared_mutex> lock_for_writing();
    // Lets every expired or unkeyed tunnel re-key on its next packet.
    void reset_template_timeouts();
    void template_register(std::uint32_t gateway);
    // An inbound packet for no tunnel: a registered gateway asks for its template once a period.
    void template_check(std::uint32_t source, std::uint32_t destination);
    void template_clear_marks();

    // Kernel keys of a tunnel with exactly one of AH and ESP: 0 or -1.
    int kernel_key(Entry& entry);
    int kernel_unkey(Entry& entry);
    int kernel_query(Entry& entry);

    // The ring thread's read of one RxRing slot into the buffer's read area: its length, or
    // nothing when none came within the wait. Hand-back of a result through the TxRing.
    std::optional<std::size_t> ring_read(RingPort& port, PacketBuffer& buffer);
    void ring_write(RingPort& port, std::span<const std::uint8_t> packet);
    // One burst of the ring thread under the main read hold: the packets it handled.
    std::size_t ring_burst(RingPort& port, PacketBuffer& buffer);
    void serve(vpnapi::ConnHandle conn);
    // A text command of the gateway control daemon, on a thread of its own that owns the connection.
    void start_command(vpnapi::ConnHandle conn);
    void process_command(vpnapi::ConnHandle conn);
    void run_command(char command);
    // Reload, Reconfig or Dump to every enabled partner, statictund first.
    void notify_partners(vpnapi::MessageType type);
    // The debug level again and, with `all`, the notify switches.
    void reread_settings(bool all);
    // The tunnel table as the dump file holds it.
    std::string dump_text();
    // One pass over the watched files, then the NAT rules; false when a loader failed.
    bool config_watcher();
    // Reads natpool.cf again on a cluster node and, with rules, asks ikehostd to reload.
    void load_nat();
    NatRules nat;
    std::mutex watch_lock;
    std::vector<WatchedFile> watched{
        {[] { return user::path_portcontrol_cf(); }, portcontrol_load, std::nullopt}};

    // One packet from the driver, read into the buffer's read area with `length` bytes of header
    // and packet. What goes back to the driver (header and result), or nothing when it is dropped.
    std::optional<std::span<const std::uint8_t>> packet_input(PacketBuffer& buffer, std::size_t length);

    // One timer pass: lifetime and idle expiry of every tunnel.
    void timer_pass();

    // The path MTU of a tunnel with the plateau rule applied, and the ICMP notice handler.
    std::uint16_t path_mtu(vpn::Tunnel& tunnel);
    void path_mtu_notice(vpn::Tunnel& tunnel, std::span<const std::uint8_t> icmp);
    // The tunnel whose outbound AH or ESP packet an ICMP error quotes (gateways and SPI), or null.
    Entry* find_quoted(std::span<const std::uint8_t> icmp);

  private:
    bool prepare(Entry& entry);
    bool remove_locked(std::uint32_t tunnel_id);
    bool volume_expired(Entry& entry, std::size_t length, bool outbound);
    bool rekey_check(Entry& entry);
    void expire(Entry& entry);
    void rekey_request(Entry& entry);
    void query_peer(std::uint32_t tunnel_id);
    void try_kernel_key(Entry& entry);
    void kernel_answer(Entry& entry, const TunnelKeyRequest& answer);
    bool kernel_keyable(const vpn::Tunnel& tunnel) const;
};

// An address as it lies in memory, as a dotted quad.
using platform::dotted;
// A record's address field as it lies in memory (network order).
inline std::uint32_t raw_of(const wire::be32& field) {
    std::uint32_t v = 0;
    std::memcpy(&v, &field, sizeof v);
    return v;
}

// Reports a packet that passed a tunnel, when a packet-log switch asks for its kind: a TCP SYN, an
// ICMP echo request or reply.
void log_packet(const Settings& settings, std::span<const std::uint8_t> ip, const vpn::Tunnel& tunnel);

// The daemon's start-up and server loop; the process exit code.
int run(int argc, const char* const* argv);

}  // namespace korvell::tunmgrd
