// The TAP's virtio header: a run of TCP from the host is cut into the frames the host's own
// segmentation would have sent, other frames pass uncut, and frames written in one batch are
// joined back into one run only where that is safe. Checksums are checked against a plain
// byte-by-byte RFC 1071 sum, not the code's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/linux/vnet.h"

namespace korvell::linuxdrv::vnet {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
constexpr std::size_t kIp = 14;         // the IPv4 header behind the Ethernet header
constexpr std::size_t kTcp = kIp + 20;  // the TCP header behind it
constexpr std::size_t kTcpLength = 32;  // with a timestamp option
constexpr std::size_t kPayload = kTcp + kTcpLength;
constexpr std::uint16_t kFirstId = 0xFFFE;  // counts on across the wrap
constexpr std::uint32_t kFirstSequence = 0xFFFFF000;

std::uint16_t get16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t get32(const Bytes& b, std::size_t at) {
    return std::uint32_t{get16(b, at)} << 16 | get16(b, at + 2);
}
void set16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// RFC 1071, one big-endian word at a time.
std::uint32_t plain_sum(const Bytes& b, std::size_t from, std::size_t to, std::uint32_t sum = 0) {
    for (std::size_t i = from; i < to; i += 2)
        sum += std::uint32_t{b[i]} << 8 | (i + 1 < to ? b[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}
bool ip_checksum_ok(const Bytes& f) {
    return plain_sum(f, kIp, kTcp) == 0xFFFF;
}
bool transport_checksum_ok(const Bytes& f, std::uint8_t protocol) {
    const std::size_t end = kIp + get16(f, kIp + 2);
    const std::uint32_t pseudo = plain_sum(f, kIp + 12, kIp + 20) + protocol + (end - kTcp);
    return plain_sum(f, kTcp, end, pseudo) == 0xFFFF;
}
void fix_ip_checksum(Bytes& f) {
    set16(f, kIp + 10, 0);
    set16(f, kIp + 10, ~plain_sum(f, kIp, kTcp) & 0xFFFF);
}
void fix_tcp_checksum(Bytes& f) {
    set16(f, kTcp + 16, 0);
    const std::size_t end = kIp + get16(f, kIp + 2);
    const std::uint32_t pseudo = plain_sum(f, kIp + 12, kIp + 20) + 6 + (end - kTcp);
    set16(f, kTcp + 16, ~plain_sum(f, kTcp, end, pseudo) & 0xFFFF);
}

// An Ethernet frame of TCP over IPv4, 192.0.2.2:5201 to 192.0.2.3:40000, DF set, with
// `payload` bytes counting up from `first_byte`; checksums valid.
Bytes tcp_frame(std::size_t payload, std::uint8_t flags, std::uint32_t sequence = kFirstSequence,
                std::uint32_t id = kFirstId, std::uint32_t first_byte = 0) {
    Bytes f = {2, 0, 0, 0, 0, 3, 2, 0, 0, 0, 0, 2, 0x08, 0x00,
               // IPv4: version and length, TOS, total length, id, DF, TTL 64, TCP, checksum
               0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 6, 0, 0, 192, 0, 2, 2, 192, 0, 2, 3,
               // TCP: ports, sequence, ack 77, 8 words, flags, window, checksum, urgent
               0x14, 0x51, 0x9C, 0x40, 0, 0, 0, 0, 0, 0, 0, 77, 0x80, flags, 0x01, 0xF5, 0, 0, 0, 0,
               // NOP NOP timestamp
               1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 7};
    set16(f, kIp + 2, 20 + kTcpLength + payload);
    set16(f, kIp + 4, id);
    set16(f, kTcp + 4, sequence >> 16);
    set16(f, kTcp + 6, sequence & 0xFFFF);
    for (std::size_t i = 0; i < payload; ++i)
        f.push_back(static_cast<std::uint8_t>(first_byte + i));
    fix_ip_checksum(f);
    fix_tcp_checksum(f);
    return f;
}

class Collect final : public FrameSink {
  public:
    explicit Collect(std::size_t rooms = 1000) : rooms_(rooms) {}
    std::span<std::uint8_t> room() override {
        if (rooms_ == 0)
            return {};
        --rooms_;
        room_.assign(1600, 0);
        return room_;
    }
    void frame(std::size_t length) override { frames.emplace_back(room_.begin(), room_.begin() + length); }
    std::vector<Bytes> frames;

  private:
    std::size_t rooms_;
    Bytes room_;
};

Header tso(std::uint16_t segment_size) {
    Header h;
    h.flags = kNeedsChecksum;
    h.gso_type = kGsoTcp4;
    h.header_length = kPayload;
    h.segment_size = segment_size;
    h.checksum_start = kTcp;
    h.checksum_offset = 16;
    return h;
}

TEST(VnetSegment, CutsARunOfTcpAsTheHostsOwnSegmentationWould) {
    // 2 full segments and a short one; the host leaves the TCP checksum to us.
    Bytes run = tcp_frame(2500, kAck | kPsh | kFin | kCwr);
    set16(run, kTcp + 16, 0x1234);
    Collect out;
    ASSERT_TRUE(segment(tso(1000), run, out));
    ASSERT_EQ(out.frames.size(), 3u);
    const std::size_t sizes[] = {1000, 1000, 500};
    for (std::size_t i = 0; i < 3; ++i) {
        const Bytes& f = out.frames[i];
        SCOPED_TRACE(i);
        ASSERT_EQ(f.size(), kPayload + sizes[i]);
        EXPECT_EQ(get16(f, kIp + 2), 20 + kTcpLength + sizes[i]);
        EXPECT_EQ(get16(f, kIp + 4), static_cast<std::uint16_t>(kFirstId + i));
        EXPECT_EQ(get32(f, kTcp + 4), kFirstSequence + 1000 * i);
        EXPECT_EQ(get32(f, kTcp + 8), 77u);
        const std::uint8_t flags = f[kTcp + 13];
        EXPECT_EQ((flags & (kPsh | kFin)) != 0, i == 2);
        EXPECT_EQ((flags & kCwr) != 0, i == 0);
        EXPECT_TRUE(flags & kAck);
        EXPECT_TRUE(ip_checksum_ok(f));
        EXPECT_TRUE(transport_checksum_ok(f, 6));
        EXPECT_EQ(f[kPayload], static_cast<std::uint8_t>(1000 * i));
        EXPECT_TRUE(std::equal(f.begin(), f.begin() + kIp + 2, run.begin()));  // link header kept
    }
}

TEST(VnetSegment, LeavesWhatIsNoTcpRunUncutAndStopsWhenRoomRunsOut) {
    Bytes udp = tcp_frame(100, kAck);
    udp[kIp + 9] = 17;
    Collect none;
    EXPECT_FALSE(segment(tso(1000), udp, none));
    Bytes fragment = tcp_frame(3000, kAck);
    set16(fragment, kIp + 6, 0x2000);
    EXPECT_FALSE(segment(tso(1000), fragment, none));
    EXPECT_FALSE(segment(tso(0), tcp_frame(3000, kAck), none));
    Bytes truncated = tcp_frame(3000, kAck);
    truncated.resize(truncated.size() - 1);
    EXPECT_FALSE(segment(tso(1000), truncated, none));
    EXPECT_TRUE(none.frames.empty());

    Collect two(2);
    EXPECT_FALSE(segment(tso(1000), tcp_frame(3000, kAck), two));
    EXPECT_EQ(two.frames.size(), 2u);
}

TEST(VnetChecksum, CompletesTheChecksumTheHostLeftOpen) {
    // A UDP datagram of odd length, its field holding the pseudo-header's sum.
    Bytes udp = tcp_frame(0, 0);
    udp.resize(kTcp);
    udp[kIp + 9] = 17;
    const Bytes body = {0x13, 0x88, 0x13, 0x89, 0, 13, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    udp.insert(udp.end(), body.begin(), body.end());
    set16(udp, kIp + 2, 20 + body.size());
    fix_ip_checksum(udp);
    set16(udp, kTcp + 6, plain_sum(udp, kIp + 12, kIp + 20) + 17 + body.size());
    Header h;
    h.flags = kNeedsChecksum;
    h.checksum_start = kTcp;
    h.checksum_offset = 6;
    ASSERT_TRUE(complete_checksum(h, udp));
    EXPECT_TRUE(transport_checksum_ok(udp, 17));

    h.checksum_offset = static_cast<std::uint16_t>(udp.size() - kTcp - 1);
    EXPECT_FALSE(complete_checksum(h, udp));
}

struct Written {
    int fd;
    Header header;
    Bytes frame;
};
std::vector<Written> g_written;
bool record(int fd, const Header& header, wire::Bytes frame) {
    g_written.push_back({fd, header, Bytes(frame.begin(), frame.end())});
    return true;
}

class VnetJoin : public ::testing::Test {
  protected:
    void SetUp() override { g_written.clear(); }
    // Consecutive full segments of one stream.
    std::vector<Bytes> stream(std::size_t count, std::size_t size = 1000) {
        std::vector<Bytes> frames;
        for (std::size_t i = 0; i < count; ++i)
            frames.push_back(tcp_frame(size, kAck, static_cast<std::uint32_t>(kFirstSequence + size * i),
                                       kFirstId + static_cast<std::uint32_t>(i),
                                       static_cast<std::uint32_t>(size * i)));
        return frames;
    }
    Joiner joiner{record};
};

TEST_F(VnetJoin, JoinsOneStreamIntoARunThatCutsBackIntoTheSameFrames) {
    auto frames = stream(3);
    frames.push_back(tcp_frame(400, kAck | kPsh, kFirstSequence + 3000, kFirstId + 3, 3000 % 256));
    for (const auto& f : frames)
        EXPECT_TRUE(joiner.add(7, f));
    // PSH ended the run.
    EXPECT_FALSE(joiner.holding());
    ASSERT_EQ(g_written.size(), 1u);
    const Written& run = g_written[0];
    EXPECT_EQ(run.fd, 7);
    EXPECT_EQ(run.header.gso_type, kGsoTcp4);
    EXPECT_EQ(run.header.flags, kNeedsChecksum);
    EXPECT_EQ(run.header.segment_size, 1000);
    EXPECT_EQ(run.header.checksum_start, kTcp);
    EXPECT_EQ(run.header.checksum_offset, 16);
    EXPECT_EQ(run.frame.size(), kPayload + 3400);
    EXPECT_TRUE(ip_checksum_ok(run.frame));
    EXPECT_EQ(run.frame[kTcp + 13], kAck | kPsh);
    // The field holds the pseudo-header's sum, for the host to complete.
    EXPECT_EQ(get16(run.frame, kTcp + 16), plain_sum(run.frame, kIp + 12, kIp + 20, 6 + kTcpLength + 3400));
    Bytes completed = run.frame;
    ASSERT_TRUE(complete_checksum(run.header, completed));
    EXPECT_TRUE(transport_checksum_ok(completed, 6));

    Collect again;
    ASSERT_TRUE(segment(run.header, run.frame, again));
    ASSERT_EQ(again.frames.size(), 4u);
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(again.frames[i], frames[i]) << i;
}

TEST_F(VnetJoin, WritesAloneWhatMustNotBeJoined) {
    Bytes bad = stream(1)[0];
    bad[kPayload] ^= 1;  // its TCP checksum no longer holds
    Bytes bad_ip = stream(1)[0];
    bad_ip[kIp + 8] = 1;  // TTL changed, IP checksum not
    const struct {
        const char* what;
        Bytes frame;
    } refused[] = {
        {"bad TCP checksum", bad},        {"bad IP checksum", bad_ip},
        {"SYN", tcp_frame(0, kSyn)},      {"FIN", tcp_frame(100, kAck | kFin)},
        {"bare ACK", tcp_frame(0, kAck)}, {"PSH alone", tcp_frame(100, kAck | kPsh)},
    };
    for (const auto& [what, frame] : refused) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(joiner.add(7, frame));
        EXPECT_FALSE(joiner.holding());
    }
    EXPECT_TRUE(g_written.empty());
}

TEST_F(VnetJoin, EndsARunWhereTheNextFrameDoesNotContinueIt) {
    const auto frames = stream(2);
    Bytes gap = tcp_frame(1000, kAck, kFirstSequence + 5000, kFirstId + 2);
    Bytes other_fd = stream(3)[2];
    Bytes other_window = stream(3)[2];
    other_window[kTcp + 15] ^= 1;
    fix_tcp_checksum(other_window);
    Bytes longer = tcp_frame(1200, kAck, kFirstSequence + 2000, kFirstId + 2);
    const struct {
        const char* what;
        int fd;
        Bytes frame;
    } breaks[] = {
        {"sequence gap", 7, gap},
        {"other device", 8, other_fd},
        {"other window", 7, other_window},
        {"longer segment", 7, longer},
    };
    for (const auto& [what, fd, frame] : breaks) {
        SCOPED_TRACE(what);
        g_written.clear();
        for (const auto& f : frames)
            ASSERT_TRUE(joiner.add(7, f));
        EXPECT_TRUE(joiner.add(fd, frame));  // it starts a run of its own
        ASSERT_EQ(g_written.size(), 1u);
        EXPECT_EQ(g_written[0].frame.size(), kPayload + 2000);
        joiner.flush();
        ASSERT_EQ(g_written.size(), 2u);
        // A run of one goes as it came, with a plain header.
        EXPECT_EQ(g_written[1].header.gso_type, kGsoNone);
        EXPECT_EQ(g_written[1].fd, fd);
        EXPECT_EQ(g_written[1].frame, frame);
    }
}

TEST_F(VnetJoin, ABatchJoinsOnlyUntilItsOutermostEnd) {
    EXPECT_EQ(batch_joiner(), nullptr);
    batch_begin();
    batch_begin();
    ASSERT_NE(batch_joiner(), nullptr);
    batch_end();
    EXPECT_NE(batch_joiner(), nullptr);
    batch_end();
    EXPECT_EQ(batch_joiner(), nullptr);
}

}  // namespace
}  // namespace korvell::linuxdrv::vnet
