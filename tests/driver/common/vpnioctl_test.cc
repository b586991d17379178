// The devices' control requests: every row's caller and length checks, hostile counts, and the
// requests served here (SET_IF_PARMS, capture queues, INTERFACE_GET, the parameter tree's
// group rights).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "driver/common/filter.h"
#include "driver/common/ifparms.h"
#include "driver/common/portcheck.h"
#include "driver/common/vpncapq.h"
#include "driver/common/vpndevice.h"
#include "driver/common/vpnioctl.h"
#include "ippath_fixture.h"

namespace korvell::engine::ioctltest {

using iptest::ip4;

constexpr NtStatus kNotImplemented = NtStatus::NotImplemented;

// Bytes written out by hand, little-endian words.
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    if (bytes.size() < at + 4)
        bytes.resize(at + 4);
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put32be(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    if (bytes.size() < at + 4)
        bytes.resize(at + 4);
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

class ControlTest : public iptest::EngineTest {
  protected:
    void SetUp() override {
        iptest::EngineTest::SetUp();
        VpnDevicesStart();
        ASSERT_EQ(SysCreateNamedEvents(), NtStatus::Success);
        VpnDeviceSetReady(true);
        self = this;
        auto& link = VpnDriverLink();
        link.adapter_interface = [](std::uint32_t index) -> Interface* {
            return index < self->slots.size() ? self->slots[index] : nullptr;
        };
        link.set_adapter_address = [](Interface& interface, std::uint32_t address) {
            self->adapter_addresses.emplace_back(&interface, address);
        };
        link.miniport_name = [](const Interface&) { return std::u16string(u"VpnMp"); };
        link.adapter_name = [](const Interface&) { return std::u16string(u"eth0"); };
        link.note_windows_path = [](std::uint8_t bit) { self->windows_paths.insert(bit); };
        link.packet_control = [] { return self->packet_control; };
        slots.fill(nullptr);
        slots[0] = &lan;
    }
    void TearDown() override {
        VpnDriverLink() = {};
        VpnDevicesStop();
        self = nullptr;
        iptest::EngineTest::TearDown();
    }

    ControlAnswer call(std::uint32_t code, std::vector<std::uint8_t> input, std::uint32_t output_length,
                       DeviceOpen& open) {
        buffer.assign(std::max<std::size_t>(input.size(), output_length), 0);
        std::copy(input.begin(), input.end(), buffer.begin());
        ControlRequest request{code, buffer, static_cast<std::uint32_t>(input.size()), output_length, &open};
        return VpnControlDispatch(request);
    }
    ControlAnswer call(Ioctl function, std::vector<std::uint8_t> input, std::uint32_t output_length = 0) {
        return call(VpnControlCode(function), std::move(input), output_length, owner);
    }

    // What a refused request must leave alone.
    std::string fingerprint() {
        std::string out;
        std::array<char, 8192> text{};
        out += std::string(text.data(), FilterDump(text));
        for (const std::uint8_t protocol : {0, 6, 17})
            out += std::string(text.data(), PortControlText(protocol, text));
        out += std::string(text.data(), VpnShortLivedPortsDump(text));
        const auto block = VpnConfigBlock();
        out.append(block.begin(), block.end());
        // The settable values; the tree's counters move with memory use and are no state.
        for (const int value :
             {int{g_global.firewall_up}, int{g_global.firewall_type}, int{g_global.filter_frag_enabled},
              int{g_global.filter_tcprst_enabled}, int{g_global.allow_packets_from_recent_hosts},
              static_cast<int>(g_global.forward_filter_set_id.get())})
            out += std::to_string(value) + ",";
        out.append(reinterpret_cast<const char*>(&g_callout), sizeof g_callout);
        for (const auto& entry : lan.entries())
            out += std::to_string(entry.address) + "/" + std::to_string(entry.mask) + ";";
        out += std::to_string(lan.input_filter_set) + std::to_string(lan.multicast_enabled) +
               std::to_string(IfSynFloodCount());
        return out;
    }

    static inline ControlTest* self = nullptr;
    std::array<Interface*, kAdapterSlotCount> slots{};
    std::vector<std::pair<Interface*, std::uint32_t>> adapter_addresses;
    std::set<std::uint8_t> windows_paths;
    std::uint32_t packet_control = 0;
    std::vector<std::uint8_t> buffer;
    DeviceOpen owner{DeviceKind::VpnIoctl, Caller::Owner, 0};
    DeviceOpen group{DeviceKind::VpnIoctl, Caller::Group, 0};
    DeviceOpen other{DeviceKind::VpnIoctl, Caller::Other, 0};
};

// The lengths a row accepts, with every count in the record 0.
std::pair<std::uint32_t, std::uint32_t> valid_lengths(const ControlRow& row) {
    return {row.input_rule == LengthRule::Any ? 0 : row.input,
            row.output_rule == LengthRule::Any ? 0 : row.output};
}

TEST_F(ControlTest, EveryFunctionNumberHasItsRowAndOthersAreEmpty) {
    const std::set<std::uint32_t> empty = {0xC00, 0xC3E, 0xD00, 0xD08};
    std::size_t rows = 0;
    for (std::uint32_t function = kMainTableFirst; function < kMainTableFirst + kMainTableRows; ++function)
        rows += VpnControlRow(VpnControlCode(function)) != nullptr;
    for (std::uint32_t function = kSecondTableFirst; function < kSecondTableFirst + kSecondTableRows;
         ++function)
        rows += VpnControlRow(VpnControlCode(function)) != nullptr;
    EXPECT_EQ(rows, kMainTableRows + kSecondTableRows - empty.size());
    EXPECT_EQ(VpnControlRows().size(), rows);

    // Empty rows and numbers outside both tables, whatever the device type and access bits.
    for (const std::uint32_t code : {0xCD143000u, 0xCD1430F8u, 0xCD143400u, 0xCD143420u, 0xCD1430FCu,
                                     0xCD142FFCu, 0xCD143424u, 0x00003058u | 0x12340000u, 0u}) {
        if (VpnControlFunction(code) == static_cast<std::uint32_t>(Ioctl::PortControl))
            continue;
        SCOPED_TRACE(code);
        EXPECT_EQ(call(code, {}, 0, owner).status, kNotImplemented);
    }
    // Only the function number selects the row: PORT_CONTROL with foreign type bits is served.
    std::vector<std::uint8_t> open_port(12);
    put32(open_port, 0, 1);
    open_port[4] = 6;
    open_port[6] = 80;
    EXPECT_EQ(call(0x12343058u, open_port, 0, owner).status, NtStatus::Success);
}

TEST_F(ControlTest, BeforeReadinessEveryRequestIsRefusedAndNothingMoves) {
    VpnDeviceSetReady(false);
    const auto before = fingerprint();
    for (const auto& row : VpnControlRows()) {
        const auto [input, output] = valid_lengths(row);
        const auto result =
            call(VpnControlCode(row.function), std::vector<std::uint8_t>(input), output, owner);
        EXPECT_EQ(result.status, NtStatus::DeviceNotReady) << row.name;
        EXPECT_EQ(result.transferred, 0u);
    }
    EXPECT_TRUE(fingerprint() == before);
}

// Done-when of the devices: a wrong length or a wrong caller gets its status on every row and
// changes nothing.
TEST_F(ControlTest, WrongLengthsAndWrongCallersChangeNothingOnAnyRow) {
    const auto before = fingerprint();
    for (const auto& row : VpnControlRows()) {
        SCOPED_TRACE(row.name);
        const auto [input, output] = valid_lengths(row);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> wrong;
        if (row.input_rule != LengthRule::Any && row.input > 0)
            wrong.emplace_back(row.input - 1, output);
        if (row.input_rule == LengthRule::Exactly)
            wrong.emplace_back(row.input + 1, output);
        if (row.output_rule != LengthRule::Any && row.output > 0)
            wrong.emplace_back(input, row.output - 1);
        if (row.output_rule == LengthRule::Exactly)
            wrong.emplace_back(input, row.output + 1);
        for (const auto& [in, out] : wrong) {
            windows_paths.clear();
            const auto result =
                call(VpnControlCode(row.function), std::vector<std::uint8_t>(in, 0xA5), out, owner);
            EXPECT_EQ(result.status, row.length_failure) << in << "/" << out;
            EXPECT_EQ(result.transferred, 0u);
            if (row.length_path >= 0) {
                EXPECT_TRUE(windows_paths.contains(static_cast<std::uint8_t>(row.length_path)));
            }
        }
        // Right lengths, wrong caller: Owner rows refuse the group; every row refuses others.
        if (row.access == Access::Owner) {
            EXPECT_EQ(
                call(VpnControlCode(row.function), std::vector<std::uint8_t>(input), output, group).status,
                NtStatus::AccessDenied);
        }
        EXPECT_EQ(call(VpnControlCode(row.function), std::vector<std::uint8_t>(input), output, other).status,
                  NtStatus::AccessDenied);
        EXPECT_TRUE(fingerprint() == before);
    }
}

// Counts from the caller that wrap a 32-bit sum small, or claim more than was sent.
TEST_F(ControlTest, WildCountsAreLengthMismatchesNotWork) {
    struct Case {
        Ioctl function;
        std::size_t length;
        std::size_t count_at;
        std::uint32_t count;
    };
    const Case cases[] = {
        {Ioctl::SetIfParms, 52, 16, 0x20000000},        // 52 + 8 x 2^29 wraps to 52
        {Ioctl::SetIfParms, 52, 24, 0x20000000},        // the second count too
        {Ioctl::CaptureSetFilter, 296, 8, 0x20000000},  // 296 + 8 x 2^29 wraps to 296
        {Ioctl::ShortlivedPorts, 12, 8, 0xFFFFFFFF},    // claims more than was sent
        {Ioctl::ClusterCommand, 8, 4, 0xFFFFFFF8},      // 8 + n wraps to 0
    };
    const auto before = fingerprint();
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.function));
        std::vector<std::uint8_t> input(c.length);
        put32(input, c.count_at, c.count);
        EXPECT_EQ(call(c.function, input).status, NtStatus::InfoLengthMismatch);
    }
    // One pair of 12 bytes whose count says two: 12 x count beyond the bytes.
    std::vector<std::uint8_t> pairs(24);
    put32(pairs, 4, 2);
    put32(pairs, 8, 12);
    EXPECT_EQ(call(Ioctl::TranspPortsLoad, pairs).status, NtStatus::InfoLengthMismatch);
    EXPECT_TRUE(fingerprint() == before);
}

TEST_F(ControlTest, RowsOfLaterPartsAnswerNotImplementedAndReservedRowsTheirOwnStatus) {
    const std::map<Ioctl, std::pair<NtStatus, int>> reserved = {
        {Ioctl::ReservedC10, {NtStatus::NotSupported, -1}},
        {Ioctl::ReservedC2B, {NtStatus::Unsuccessful, windows_path::ReservedControl}},
        {Ioctl::ReservedC34, {NtStatus::Unsuccessful, -1}},
        {Ioctl::ReservedC35, {NtStatus::Unsuccessful, windows_path::ReservedControl}},
        {Ioctl::ReservedD01, {NtStatus::AccessDenied, -1}},
        {Ioctl::SetEventHandles, {NtStatus::Unsuccessful, -1}},
        {Ioctl::ReservedD06, {NtStatus::Unsuccessful, -1}},
        {Ioctl::SetDnsServers, {NtStatus::Unsuccessful, -1}},
    };
    for (const auto& row : VpnControlRows()) {
        const auto function = static_cast<Ioctl>(row.function);
        if (row.handler != nullptr && !reserved.contains(function))
            continue;
        SCOPED_TRACE(row.name);
        windows_paths.clear();
        const auto [input, output] = valid_lengths(row);
        const auto result = call(function, std::vector<std::uint8_t>(input), output);
        if (const auto found = reserved.find(function); found != reserved.end()) {
            EXPECT_EQ(result.status, found->second.first);
            if (found->second.second >= 0) {
                EXPECT_TRUE(windows_paths.contains(static_cast<std::uint8_t>(found->second.second)));
            }
        } else {
            EXPECT_EQ(result.status, kNotImplemented);
        }
    }
}

TEST_F(ControlTest, TunnelKeysNeedTheirBlocksAndTheQueueRowsAQueue) {
    std::vector<std::uint8_t> key(56);
    put32(key, 4, 64);
    put32(key, 44, 0x1000);  // the second key block's address is 0
    EXPECT_EQ(call(Ioctl::TunnelKey, key, 56).status, NtStatus::Unsuccessful);
    EXPECT_TRUE(windows_paths.contains(windows_path::TunnelKeyFailed));
    EXPECT_EQ(call(Ioctl::TunnelDump, {}, 2).status, NtStatus::BufferTooSmall);

    EXPECT_EQ(call(Ioctl::CaptureQueueId, {}, 4).status, NtStatus::Unsuccessful);
    EXPECT_EQ(call(Ioctl::ConndbRequest, std::vector<std::uint8_t>(132), 132).status, NtStatus::Unsuccessful);
    EXPECT_TRUE(windows_paths.contains(windows_path::ConndbWithoutQueue));
}

TEST_F(ControlTest, TheGroupReadsStatisticsAndSetsOnlyWhatTheClientNeeds) {
    const auto request = [](std::string_view path, std::vector<std::uint8_t> value, std::uint32_t size) {
        std::vector<std::uint8_t> bytes(76);
        std::copy(path.begin(), path.end(), bytes.begin());
        put32(bytes, 64, static_cast<std::uint32_t>(value.size()));
        put32(bytes, 68, size);
        bytes.insert(bytes.end(), value.begin(), value.end());
        return bytes;
    };
    EXPECT_EQ(call(VpnControlCode(Ioctl::StatsSetValues), request("Global/FirewallType", {'M'}, 1), 0, group)
                  .status,
              NtStatus::Success);
    EXPECT_EQ(g_global.firewall_type, 'M');
    EXPECT_EQ(
        call(VpnControlCode(Ioctl::StatsSetValues), request("Callout/Port_Control", {0}, 1), 0, group).status,
        NtStatus::Success);
    EXPECT_EQ(g_callout.port_control, 0);

    const std::uint8_t up = g_global.firewall_up;
    EXPECT_EQ(
        call(VpnControlCode(Ioctl::StatsSetValues), request("Global/Firewall_Up", {0}, 1), 0, group).status,
        NtStatus::AccessDenied);
    EXPECT_EQ(g_global.firewall_up, up);
    EXPECT_EQ(
        call(VpnControlCode(Ioctl::StatsSetValues), request("Global/Firewall_Up", {0}, 1), 0, owner).status,
        NtStatus::Success);
    EXPECT_EQ(g_global.firewall_up, 0);

    const auto get =
        call(VpnControlCode(Ioctl::StatsGetValues), request("Global/FirewallType", {}, 16), 76 + 16, group);
    EXPECT_EQ(get.status, NtStatus::Success);
    EXPECT_EQ(get.transferred, 77u);
    EXPECT_EQ(buffer[76], 'M');

    // A path that does not end within its 64 bytes is refused before the tree sees it.
    std::vector<std::uint8_t> unterminated(76 + 16, 'A');
    put32(unterminated, 64, 0);
    put32(unterminated, 68, 16);
    unterminated.resize(76);
    EXPECT_EQ(call(VpnControlCode(Ioctl::StatsGetValues), unterminated, 76 + 16, owner).status,
              NtStatus::Unsuccessful);
}

TEST_F(ControlTest, LoopbackMacMulticastSetsAreIgnoredWhilePacketControlSaysSo) {
    std::vector<std::uint8_t> set(76);
    const std::string_view path = "Interface/192.0.2.2/LoopbackMacMulticast";
    std::copy(path.begin(), path.end(), set.begin());
    put32(set, 64, 1);
    set.push_back(1);
    packet_control = kPacketControlIgnoreLoopbackMulticast;
    EXPECT_EQ(call(Ioctl::StatsSetValues, set).status, NtStatus::Success);
}

TEST_F(ControlTest, DevicesOpenOnlyForTheirCallers) {
    for (const auto device :
         {DeviceKind::Vpn, DeviceKind::VpnPacket, DeviceKind::VpnLog, DeviceKind::VpnIoctl}) {
        SCOPED_TRACE(VpnDeviceName(device));
        EXPECT_EQ(VpnDeviceOpenAllowed(device, Caller::Owner), NtStatus::Success);
        EXPECT_EQ(VpnDeviceOpenAllowed(device, Caller::Other), NtStatus::AccessDenied);
        EXPECT_EQ(VpnDeviceOpenAllowed(device, Caller::Group),
                  device == DeviceKind::VpnIoctl ? NtStatus::Success : NtStatus::AccessDenied);
    }
    DeviceOpen first{DeviceKind::VpnLog, Caller::Owner, 0};
    DeviceOpen second{DeviceKind::VpnLog, Caller::Owner, 0};
    EXPECT_EQ(VpnDeviceOpen(first), NtStatus::Success);
    EXPECT_EQ(VpnDeviceOpen(second), kSharingViolation);
    VpnDeviceClose(first);
    EXPECT_EQ(VpnDeviceOpen(second), NtStatus::Success);
    VpnDeviceClose(second);

    DeviceOpen ioctl{DeviceKind::VpnIoctl, Caller::Group, 0};
    std::array<std::uint8_t, 16> bytes{};
    EXPECT_EQ(VpnDeviceRead(ioctl, bytes).status, NtStatus::Unsuccessful);
    EXPECT_EQ(VpnDeviceWrite(ioctl, bytes).status, NtStatus::NotSupported);
    DeviceOpen log{DeviceKind::VpnLog, Caller::Owner, 0};
    EXPECT_EQ(VpnDeviceWrite(log, bytes).status, NtStatus::NotSupported);
}

// --- SET_IF_PARMS -------------------------------------------------------------------------------

std::vector<std::uint8_t> if_parms(std::uint32_t selector,
                                   std::vector<std::pair<std::uint32_t, std::uint32_t>> first,
                                   std::uint32_t count2 = 0) {
    std::vector<std::uint8_t> bytes(52);
    put32(bytes, 0, selector);
    put32(bytes, 16, static_cast<std::uint32_t>(first.size()));
    put32(bytes, 24, count2);
    for (const auto& [address, mask] : first) {
        const std::size_t at = bytes.size();
        put32be(bytes, at, address);
        put32be(bytes, at + 4, mask);
    }
    bytes.resize(bytes.size() + 8 * count2);
    return bytes;
}

TEST_F(ControlTest, SetIfParmsReplacesTheAddressesAndSwitchesOfTheOwningInterface) {
    auto record = if_parms(0, {{ip4(192, 0, 2, 2), 0xFFFFFF00}, {ip4(10, 9, 9, 9), 0xFFFFFFFF}});
    ASSERT_EQ(record.size(), 68u);
    put32(record, 32, if_switch::Multicast | if_switch::SynFlood | if_switch::AllowRecentHosts);
    record[36] = 7;  // input filter set
    put32(record, 44, 0x0A000063);
    EXPECT_EQ(call(Ioctl::SetIfParms, record).status, NtStatus::Success);
    ASSERT_EQ(lan.address_count, 2u);
    EXPECT_EQ(lan.addresses[1].address, ip4(10, 9, 9, 9));
    EXPECT_EQ(IfByAddress(ip4(10, 9, 9, 9)), &lan);
    EXPECT_EQ(lan.input_filter_set, 7u);
    EXPECT_EQ(lan.multicast_enabled, 1);
    EXPECT_EQ(lan.allow_recent_hosts, 1);
    EXPECT_EQ(lan.high_availability_peer, 0x0A000063u);
    EXPECT_EQ(IfSynFloodCount(), 1u);
    ASSERT_EQ(adapter_addresses.size(), 1u);
    EXPECT_EQ(adapter_addresses[0], std::make_pair(&lan, ip4(192, 0, 2, 2)));

    std::array<char, 768> text{};
    IfAddressesText(lan, text);
    EXPECT_STREQ(text.data(), " 192.0.2.2/24, 10.9.9.9/32");

    record.push_back(0);  // 69 bytes for two pairs
    EXPECT_EQ(call(Ioctl::SetIfParms, record).status, NtStatus::InfoLengthMismatch);
    // Switching SYN-flood protection off again lowers the count.
    EXPECT_EQ(call(Ioctl::SetIfParms, if_parms(0, {{ip4(192, 0, 2, 2), 0xFFFFFF00}})).status,
              NtStatus::Success);
    EXPECT_EQ(IfSynFloodCount(), 0u);
}

TEST_F(ControlTest, SetIfParmsWithABadFilterSetKeepsTheNewAddressesButFails) {
    auto record =
        if_parms(ip4(192, 0, 2, 2), {{ip4(192, 0, 2, 2), 0xFFFFFF00}, {ip4(10, 1, 1, 1), 0xFFFFFFFF}});
    record[36] = 0x2C;  // input filter set 300
    record[37] = 0x01;
    EXPECT_EQ(call(Ioctl::SetIfParms, record).status, NtStatus::Unsuccessful);
    EXPECT_EQ(IfByAddress(ip4(10, 1, 1, 1)), &lan);
    EXPECT_EQ(lan.input_filter_set, 0u);
}

TEST_F(ControlTest, SetIfParmsChoosesTheAdapterBySlotOrAddress) {
    // Slot 3 is empty: 3 is then the address 0.0.0.3, and the listed address finds the adapter.
    EXPECT_EQ(call(Ioctl::SetIfParms, if_parms(3, {{ip4(192, 0, 2, 2), 0xFFFFFF00}})).status,
              NtStatus::Success);
    ASSERT_FALSE(adapter_addresses.empty());
    EXPECT_EQ(adapter_addresses.back(), std::make_pair(&lan, std::uint32_t{3}));
    // No adapter owns anything named.
    const auto before = fingerprint();
    EXPECT_EQ(
        call(Ioctl::SetIfParms, if_parms(ip4(203, 0, 113, 1), {{ip4(203, 0, 113, 1), 0xFFFFFF00}})).status,
        NtStatus::NoSuchDevice);
    // An adapter chosen by slot whose listed addresses no interface owns yet.
    EXPECT_EQ(call(Ioctl::SetIfParms, if_parms(0, {{ip4(203, 0, 113, 1), 0xFFFFFF00}})).status,
              NtStatus::Unsuccessful);
    EXPECT_TRUE(fingerprint() == before);
}

TEST_F(ControlTest, InterfaceGetAnswersAsManyNamesAsTheOutputHolds) {
    std::vector<std::uint8_t> slot0(4);
    auto both = call(Ioctl::InterfaceGet, slot0, 64);
    EXPECT_EQ(both.status, NtStatus::Success);
    EXPECT_EQ(both.transferred, 18u);  // "VpnMp" and "eth0" in UTF-16
    EXPECT_EQ(buffer[0], 'V');
    EXPECT_EQ(buffer[10], 'e');
    EXPECT_EQ(call(Ioctl::InterfaceGet, slot0, 12).transferred, 10u);
    EXPECT_EQ(call(Ioctl::InterfaceGet, slot0, 9).status, NtStatus::InfoLengthMismatch);
    std::vector<std::uint8_t> by_address(4);
    put32(by_address, 0, ip4(192, 0, 2, 2));
    EXPECT_EQ(call(VpnControlCode(Ioctl::InterfaceGet), by_address, 64, group).transferred, 18u);
    put32(by_address, 0, ip4(203, 0, 113, 9));
    EXPECT_EQ(call(Ioctl::InterfaceGet, by_address, 64).status, NtStatus::NoSuchDevice);
}

TEST_F(ControlTest, EachInterfaceShowsItsAddressesAndSwitchesUnderItsPrimaryAddress) {
    const auto request = [](std::string_view path, std::vector<std::uint8_t> value, std::uint32_t size) {
        std::vector<std::uint8_t> bytes(76);
        std::copy(path.begin(), path.end(), bytes.begin());
        put32(bytes, 64, static_cast<std::uint32_t>(value.size()));
        put32(bytes, 68, size);
        bytes.insert(bytes.end(), value.begin(), value.end());
        return bytes;
    };
    auto get = call(Ioctl::StatsGetValues, request("Interface/192.0.2.2/Addresses", {}, 64), 76 + 64);
    ASSERT_EQ(get.status, NtStatus::Success);
    EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data() + 76), " 192.0.2.2/24");

    EXPECT_EQ(call(Ioctl::StatsSetValues, request("Interface/192.0.2.2/Allow Recent Hosts", {1}, 1)).status,
              NtStatus::Success);
    EXPECT_EQ(lan.allow_recent_hosts, 1);
    EXPECT_EQ(call(Ioctl::StatsSetValues, request("Interface/192.0.2.2/MTU", {0, 1, 0, 0}, 4)).status,
              NtStatus::Unsuccessful);

    // A new primary address renames the node.
    const IfAddressPair moved{ip4(192, 0, 2, 77), 0xFFFFFF00};
    IfSetAddresses(lan, std::span(&moved, 1));
    EXPECT_EQ(call(Ioctl::StatsGetValues, request("Interface/192.0.2.2/Addresses", {}, 64), 76 + 64).status,
              NtStatus::Unsuccessful);
    get = call(Ioctl::StatsGetValues, request("Interface/192.0.2.77/Addresses", {}, 64), 76 + 64);
    EXPECT_EQ(get.status, NtStatus::Success);
    EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data() + 76), " 192.0.2.77/24");
}

// --- capture queues -----------------------------------------------------------------------------

class CaptureTest : public ControlTest {
  protected:
    VpnPacket* queued(std::size_t length, std::uint8_t fill) {
        std::vector<std::uint8_t> bytes(length, fill);
        return SysPacketFromBuffer(bytes);
    }
    // A capture header naming `interface_address`, then a small UDP datagram.
    static std::vector<std::uint8_t> injection(std::uint32_t interface_address, std::uint32_t source,
                                               std::uint32_t destination) {
        iptest::Datagram datagram;
        datagram.source = source;
        datagram.destination = destination;
        datagram.protocol = kIpProtocolUdp;
        datagram.payload = iptest::udp_datagram(5000, 53, std::vector<std::uint8_t>(12));
        std::vector<std::uint8_t> bytes(44);
        put32(bytes, 0, interface_address);
        const auto ip = datagram.bytes();
        bytes.insert(bytes.end(), ip.begin(), ip.end());
        return bytes;
    }
};

TEST_F(CaptureTest, OpensTakeTheLowestFreeQueueAndTheDeviceNamesIt) {
    DeviceOpen first{DeviceKind::VpnPacket, Caller::Owner, 0};
    ASSERT_EQ(VpnDeviceOpen(first), NtStatus::Success);
    EXPECT_EQ(first.capture_queue, 1u);
    const auto id = call(VpnControlCode(Ioctl::CaptureQueueId), {}, 4, first);
    EXPECT_EQ(id.status, NtStatus::Success);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 4),
              (std::vector<std::uint8_t>{1, 0, 0, 0}));
    VpnDeviceClose(first);
    DeviceOpen again{DeviceKind::VpnPacket, Caller::Owner, 0};
    ASSERT_EQ(VpnDeviceOpen(again), NtStatus::Success);
    EXPECT_EQ(again.capture_queue, 1u);

    std::vector<DeviceOpen> opens(kCaptureLastOwned - 1, DeviceOpen{DeviceKind::VpnPacket, Caller::Owner, 0});
    for (auto& open : opens)
        ASSERT_EQ(VpnDeviceOpen(open), NtStatus::Success);
    DeviceOpen one_too_many{DeviceKind::VpnPacket, Caller::Owner, 0};
    EXPECT_EQ(VpnDeviceOpen(one_too_many), NtStatus::Unsuccessful);
    EXPECT_TRUE(windows_paths.contains(windows_path::CaptureQueuesFull));
    for (auto& open : opens)
        VpnDeviceClose(open);
    VpnDeviceClose(again);
}

TEST_F(CaptureTest, AReadTakesOnePacketWhenItFitsAndLosesItWhenNot) {
    DeviceOpen reader{DeviceKind::VpnPacket, Caller::Owner, 0};
    ASSERT_EQ(VpnDeviceOpen(reader), NtStatus::Success);
    CaptureHeader header{};
    header[0] = 0x11;
    ASSERT_TRUE(SysCaptureQueue(reader.capture_queue, header, queued(40, 0xEE), true));
    ASSERT_TRUE(SysCaptureQueue(reader.capture_queue, header, queued(40, 0xDD), true));

    std::vector<std::uint8_t> exact(44 + 40);
    auto result = VpnDeviceRead(reader, exact);
    EXPECT_EQ(result.status, NtStatus::Success);
    EXPECT_EQ(result.transferred, 84u);
    EXPECT_EQ(exact[0], 0x11);
    EXPECT_EQ(exact[44], 0xEE);

    std::vector<std::uint8_t> short_by_one(44 + 39);
    EXPECT_EQ(VpnDeviceRead(reader, short_by_one).status, NtStatus::Unsuccessful);
    result = VpnDeviceRead(reader, exact);  // the second packet is gone
    EXPECT_EQ(result.status, NtStatus::Success);
    EXPECT_EQ(result.transferred, 0u);
    VpnDeviceClose(reader);
}

TEST_F(CaptureTest, AQueueNobodyReadsIsEmptiedByTheIdlePurgeAndByTheBudget) {
    DeviceOpen reader{DeviceKind::VpnPacket, Caller::Owner, 0};
    ASSERT_EQ(VpnDeviceOpen(reader), NtStatus::Success);
    const std::uint32_t queue = reader.capture_queue;
    CaptureHeader header{};
    ASSERT_TRUE(SysCaptureQueue(queue, header, queued(100, 1), true));
    std::vector<std::uint8_t> room(200);
    VpnDeviceRead(reader, room);  // a reader, so the next purge spares it once
    ASSERT_TRUE(SysCaptureQueue(queue, header, queued(100, 2), true));
    SysCaptureIdlePurge();
    EXPECT_NE(VpnCaptureQueues().slots[queue].head, nullptr);
    SysCaptureIdlePurge();
    EXPECT_EQ(VpnCaptureQueues().slots[queue].head, nullptr);
    EXPECT_EQ(VpnCaptureQueues().slots[queue].bytes, 0u);

    const std::uint32_t budget = g_global.max_user_queue_memory;
    g_global.max_user_queue_memory = 240 + 100;
    EXPECT_TRUE(SysCaptureQueue(queue, header, queued(100, 3), true));
    EXPECT_FALSE(SysCaptureQueue(queue, header, queued(100, 4), true));
    g_global.max_user_queue_memory = budget;
    VpnDeviceClose(reader);
    EXPECT_EQ(VpnCaptureQueues().slots[queue].head, nullptr);
}

TEST_F(CaptureTest, AnInjectedPacketMustNameALocalInterfaceAndBeLongEnough) {
    VpnSetEngineReady(true);
    DeviceOpen writer{DeviceKind::VpnPacket, Caller::Owner, 0};
    ASSERT_EQ(VpnDeviceOpen(writer), NtStatus::Success);
    auto bytes = injection(ip4(192, 0, 2, 2), ip4(192, 0, 2, 2), ip4(198, 51, 100, 7));
    EXPECT_EQ(VpnDeviceWrite(writer, bytes).status, NtStatus::Success);

    put32(bytes, 0, ip4(203, 0, 113, 1));
    EXPECT_EQ(VpnDeviceWrite(writer, bytes).status, NtStatus::Unsuccessful);
    std::vector<std::uint8_t> tiny(63);
    EXPECT_EQ(VpnDeviceWrite(writer, tiny).status, NtStatus::Unsuccessful);
    VpnSetEngineReady(false);
    VpnDeviceClose(writer);
}

TEST_F(CaptureTest, AnInjectedPacketGoesWhereItsHeaderSays) {
    constexpr std::size_t kFlags = 5, kReentry = 41;
    constexpr std::uint8_t kTowardHost = 1u << 1;
    DeviceOpen writer{DeviceKind::VpnPacket, Caller::Owner, 0};
    ASSERT_EQ(VpnDeviceOpen(writer), NtStatus::Success);
    const auto write = [&](std::uint8_t reentry) {
        auto bytes = injection(ip4(192, 0, 2, 2), ip4(198, 51, 100, 7), ip4(192, 0, 2, 2));
        bytes[kFlags] = kTowardHost;
        bytes[kReentry] = reentry;
        return VpnDeviceWrite(writer, bytes).status;
    };
    g_callout.port_control = 0;  // the port is not open
    VpnSetEngineReady(false);
    EXPECT_EQ(write(0), NtStatus::Unsuccessful);
    VpnSetEngineReady(true);
    EXPECT_EQ(write(0), NtStatus::Success);
    ASSERT_EQ(host.to_ip.size(), 1u);
    // One that has been round the loop too often goes nowhere.
    EXPECT_EQ(write(4), NtStatus::Success);
    EXPECT_EQ(host.to_ip.size(), 1u);
    VpnSetEngineReady(false);
    VpnDeviceClose(writer);
}

}  // namespace korvell::engine::ioctltest
