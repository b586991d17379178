#include "mobile/vantaapi/driver_link.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "lib/libuser/drvdev.h"
#include "lib/libuser/errors.h"
#include "mobile/util/util.h"
#include "mobile/vantaapi/lists.h"
#include "mobile/vantaapi/trace.h"
#include "platform/addresses.h"
#include "platform/dirs.h"
#include "platform/wire.h"

namespace korvell::vantaapi {

namespace {

constexpr std::size_t kValueArea = 1023;
constexpr std::uint32_t kPortOpen = 1;
constexpr std::uint32_t kPortClose = 3;
constexpr std::uint8_t kIpProtocols[] = {0, 0, 6, 17};  // by VantaPortControl protocol
constexpr const char* kProtocolTexts[] = {"", "ip", "tcp", "udp"};
constexpr std::uint32_t kNetbiosPorts[] = {137, 138, 139};
constexpr std::uint32_t kMediaWan = 3;
constexpr std::uint32_t kStatusDisconnected = 0x40010009;
constexpr std::size_t kLineLimit = 256;

std::optional<std::vector<std::uint8_t>> param_read(const std::string& path,
                                                    int (*request_fn)(user::drv_param_req&)) {
    user::drv_param_req request;
    if (!user::drv_param_name(request, path))
        return std::nullopt;
    std::vector<std::uint8_t> out(kValueArea, 0);
    request.size = static_cast<std::uint32_t>(out.size());
    request.value = out.data();
    if (request_fn(request) != 0)
        return std::nullopt;
    out.resize(std::min<std::size_t>(request.used, out.size()));
    return out;
}

std::vector<AdapterEntry> system_adapters() {
    std::vector<AdapterEntry> out;
    const auto links = platform::list_links();
    if (!links)
        return out;
    for (const auto& link : *links) {
        if (link.loopback)
            continue;
        AdapterEntry entry;
        entry.name = link.name;
        entry.index = static_cast<std::uint32_t>(link.index);
        for (const auto& prefix : link.addresses)
            if (prefix.address != 0)
                entry.addresses.push_back(prefix.address);
        out.push_back(std::move(entry));
    }
    return out;
}

bool port_before(const PortEntry& a, const PortEntry& b) {
    if (a.protocol != b.protocol)
        return a.protocol < b.protocol;
    return htonl(a.port) < htonl(b.port);
}

std::uint32_t protocol_of(std::string_view word) {
    for (std::uint32_t p = port_protocol::Ip; p <= port_protocol::Udp; ++p)
        if (word.size() == std::strlen(kProtocolTexts[p]) &&
            strncasecmp(word.data(), kProtocolTexts[p], word.size()) == 0)
            return p;
    return 0;
}

// The port of a rule's third word: a number, else a service of that protocol.
std::uint32_t port_of(const std::string& word, std::uint32_t protocol) {
    const long number = std::strtol(word.c_str(), nullptr, 10);
    if (number > 0)
        return static_cast<std::uint32_t>(number);
    const auto service =
        platform::lookup_service(word, protocol == port_protocol::Ip ? "" : kProtocolTexts[protocol]);
    return service ? service->port : 0;
}

void fill_adapter(const AdapterEntry& entry, VantaAdapter& adapter) {
    std::memset(&adapter, 0, sizeof(adapter));
    util::RmStrCopy(adapter.name, entry.name.c_str(), kAdapterNameSize);
    adapter.id = entry.index;
}

// Statistic value sizes by the driver's type letter.
std::size_t value_size(char type, wire::ByteReader& values) {
    switch (type) {
        case 'A':
        case 'I':
            return 4;
        case 'B':
        case 'C':
            return 1;
        case 'Q':
            return 8;
        case 'S': {
            const auto rest = values.rest();
            const auto* end = static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
            return end != nullptr ? static_cast<std::size_t>(end - rest.data()) + 1 : rest.size();
        }
        default:
            return 0;
    }
}

constexpr StatisticName kAdapterNames[] = {
    {"Hardware Media Type", offsetof(VantaAdapterStatus, hardwareMediaType), 4},
    {"Interface Status", offsetof(VantaAdapterStatus, interfaceStatus), 4},
    {"Packets received", offsetof(VantaAdapterStatus, packetsReceived), 8},
    {"Packets sent", offsetof(VantaAdapterStatus, packetsSent), 8},
    {"Bytes received", offsetof(VantaAdapterStatus, bytesReceived), 8},
    {"Bytes sent", offsetof(VantaAdapterStatus, bytesSent), 8},
    {"Tunnel packets received", offsetof(VantaAdapterStatus, tunnelPacketsReceived), 8},
    {"Tunnel packets sent", offsetof(VantaAdapterStatus, tunnelPacketsSent), 8},
    {"Tunnel bytes received", offsetof(VantaAdapterStatus, tunnelBytesReceived), 8},
    {"Tunnel bytes sent", offsetof(VantaAdapterStatus, tunnelBytesSent), 8},
};
constexpr StatisticName kDriverNames[] = {
    {"PacketsReassembled", 0, 4},   {"PacketsFragmented", 4, 4},
    {"PacketsDiscarded", 8, 4},     {"FragmentsReceived", 12, 4},
    {"FragmentsCreated", 16, 4},    {"FragmentsDiscarded", 20, 4},
    {"FragmentsBad", 24, 4},        {"ChainsDiscarded", 28, 4},
    {"ChainsTimedOut", 32, 4},      {"ChainsPurged", 36, 4},
    {"FirewallUp", 40, 4},          {"Kernel_Thread_Count", 44, 4},
    {"Kernel_Tunnel_Count", 48, 4}, {"Bytes", 52, 4},
};
constexpr std::size_t kBaselineFields = 10;

std::uint64_t* counters(VantaAdapterStatus& status) {
    return &status.packetsReceived;
}
constexpr std::size_t kCounterCount = 8;

}  // namespace

DriverAccess device_access() {
    DriverAccess access;
    access.open = [] {
        // The daemons set the driver's mode; a library must not end its caller over it, so its
        // opens, and the parameter requests after them, leave the mode alone.
        user::vpn_open_without_client_mode();
        auto device = user::vpn_open_ioctl_raw();
        return device.has_value();
    };
    access.close = [] { user::drv_reset_process_state(); };
    access.get = [](const std::string& path) { return param_read(path, user::drv_param_get); };
    access.describe = [](const std::string& path) { return param_read(path, user::drv_param_describe); };
    access.set = [](const std::string& path, std::span<const std::uint8_t> value) {
        user::drv_param_req request;
        if (!user::drv_param_name(request, path))
            return false;
        std::vector<std::uint8_t> copy(value.begin(), value.end());
        request.used = static_cast<std::uint32_t>(copy.size());
        request.size = request.used;
        request.value = copy.data();
        return user::drv_param_set(request) == 0;
    };
    access.port_control = [](std::uint8_t protocol, std::uint16_t port, std::uint32_t mode) {
        return user::set_port_control(protocol, port, mode) == 0;
    };
    access.adapters = system_adapters;
    return access;
}

unsigned DriverLink::open() {
    if (!access_.open()) {
        trace(level::Error, rc::DriverMissing);
        return rc::DriverMissing;
    }
    open_ = true;
    rebuild_adapters();
    {
        std::unique_lock guard(lock_);
        ports_.clear();
    }
    return read_driver_ports();
}

unsigned DriverLink::close() {
    if (!open_)
        return rc::Success;
    std::unique_lock guard(lock_);
    adapters_.clear();
    ports_.clear();
    ports_changed_ = false;
    open_ = false;
    access_.close();
    return rc::Success;
}

unsigned DriverLink::rebuild_adapters() {
    auto fresh = access_.adapters();
    std::sort(fresh.begin(), fresh.end(),
              [](const AdapterEntry& a, const AdapterEntry& b) { return a.index < b.index; });
    std::unique_lock guard(lock_);
    adapters_ = std::move(fresh);
    return rc::Success;
}

std::vector<AdapterEntry> DriverLink::adapters() {
    std::shared_lock guard(lock_);
    return adapters_;
}

std::optional<std::uint32_t> DriverLink::adapter_of(std::uint32_t address) {
    std::shared_lock guard(lock_);
    for (const auto& a : adapters_)
        if (std::find(a.addresses.begin(), a.addresses.end(), address) != a.addresses.end())
            return a.index;
    return std::nullopt;
}

std::string DriverLink::adapter_name_of(std::uint32_t address) {
    std::shared_lock guard(lock_);
    for (const auto& a : adapters_)
        if (std::find(a.addresses.begin(), a.addresses.end(), address) != a.addresses.end())
            return a.name;
    return {};
}

bool DriverLink::is_local(std::uint32_t address) {
    return adapter_of(address).has_value();
}

bool DriverLink::holds_local(std::uint32_t destination, std::uint32_t mask) {
    std::shared_lock guard(lock_);
    for (const auto& a : adapters_)
        for (const auto address : a.addresses)
            if (destination != 0 && (address & mask) == destination)
                return true;
    return false;
}

unsigned DriverLink::next_adapter(VantaAdapter& adapter) {
    std::shared_lock guard(lock_);
    if (adapters_.empty())
        return rc::NoMoreData;
    if (adapter.name[0] == '\0') {
        fill_adapter(adapters_.front(), adapter);
        return rc::Success;
    }
    for (std::size_t i = 0; i < adapters_.size(); ++i) {
        if (adapters_[i].index != adapter.id)
            continue;
        if (i + 1 == adapters_.size())
            return rc::NoMoreData;
        fill_adapter(adapters_[i + 1], adapter);
        return rc::Success;
    }
    return rc::NoMoreData;
}

unsigned DriverLink::adapter_list(VantaAdapter* buffer, unsigned* size) {
    std::shared_lock guard(lock_);
    return copy_list(adapters_, buffer, size, fill_adapter);
}

// ---- port control -------------------------------------------------------------------------

void DriverLink::insert_port(PortEntry entry) {
    for (auto& p : ports_) {
        if (p.protocol == entry.protocol && p.port == entry.port) {
            p.from_driver = p.from_driver && entry.from_driver;
            return;
        }
    }
    ports_.insert(
        std::find_if(ports_.begin(), ports_.end(), [&](const PortEntry& p) { return port_before(entry, p); }),
        entry);
}

unsigned DriverLink::read_driver_ports() {
    constexpr std::pair<const char*, std::uint32_t> kLists[] = {{"PortControl/ip", port_protocol::Ip},
                                                                {"PortControl/tcp", port_protocol::Tcp},
                                                                {"PortControl/udp", port_protocol::Udp}};
    for (const auto& [path, protocol] : kLists) {
        const auto value = access_.get(path);
        if (!value)
            continue;
        std::string text(value->begin(), value->end());
        text = text.c_str();
        std::istringstream items(text);
        std::string item;
        std::unique_lock guard(lock_);
        while (items >> item) {
            const auto equals = item.find('=');
            const long port = std::strtol(item.substr(0, equals).c_str(), nullptr, 10);
            if (equals == std::string::npos || port <= 0 || equals > 5)
                continue;
            insert_port({protocol, static_cast<std::uint32_t>(port), false, true});
        }
    }
    return rc::Success;
}

unsigned DriverLink::change_port(const VantaPortControl& entry, std::uint32_t mode) {
    if (entry.protocol < port_protocol::Ip || entry.protocol > port_protocol::Udp) {
        trace(level::Validation, rc::BadProtocol);
        return rc::BadProtocol;
    }
    // The driver first; the list follows what it took.
    if (!access_.port_control(kIpProtocols[entry.protocol], static_cast<std::uint16_t>(entry.port), mode))
        return rc::DriverError;
    std::unique_lock guard(lock_);
    if (mode == kPortOpen)
        insert_port({entry.protocol, entry.port, false, false});
    else
        std::erase_if(
            ports_, [&](const PortEntry& p) { return p.protocol == entry.protocol && p.port == entry.port; });
    ports_changed_ = true;
    return rc::Success;
}

unsigned DriverLink::add_port(const VantaPortControl& entry) {
    return change_port(entry, kPortOpen);
}

unsigned DriverLink::remove_port(const VantaPortControl& entry) {
    return change_port(entry, kPortClose);
}

unsigned DriverLink::next_port(VantaPortControl& entry) {
    read_driver_ports();
    std::shared_lock guard(lock_);
    bool passed = entry.protocol == 0;
    for (const auto& p : ports_) {
        if (passed) {
            entry = {p.protocol, p.port};
            return rc::Success;
        }
        if (p.protocol == entry.protocol && p.port == entry.port)
            passed = true;
    }
    return rc::NoMoreData;
}

unsigned DriverLink::port_list(VantaPortControl* buffer, unsigned* size) {
    std::shared_lock guard(lock_);
    return copy_list(ports_, buffer, size, [](const PortEntry& p, VantaPortControl& out) {
        out = {p.protocol, p.port};
    });
}

unsigned DriverLink::port_type(VantaPortControlType& type) {
    const auto control = access_.get("Callout/Port_Control");
    if (!control)
        return rc::DriverError;
    if (control->empty() || (*control)[0] == 0) {
        type = PortControlWideOpen;
        return rc::Success;
    }
    const auto recent = access_.get("Global/Allow_Packets_From_Recent_Hosts");
    if (!recent)
        return rc::DriverError;
    type = (!recent->empty() && (*recent)[0] != 0) ? PortControlRecentHosts : PortControlStandard;
    return rc::Success;
}

unsigned DriverLink::set_port_type(VantaPortControlType type) {
    if (type > PortControlRecentHosts) {
        trace(level::Error, rc::OutOfRange);
        return rc::OutOfRange;
    }
    const std::uint8_t control = type == PortControlWideOpen ? 0 : 1;
    const std::uint8_t recent = type == PortControlRecentHosts ? 1 : 0;
    if (!access_.set("Callout/Port_Control", std::span(&control, 1)) ||
        !access_.set("Global/Allow_Packets_From_Recent_Hosts", std::span(&recent, 1)))
        return rc::DriverError;
    std::unique_lock guard(lock_);
    ports_changed_ = true;
    return rc::Success;
}

unsigned DriverLink::write_port_file(const std::string& directory) {
    if (!ports_changed_)
        return rc::Success;
    // The tunnel daemon may have loaded more ports since the list was read.
    read_driver_ports();
    VantaPortControlType type = PortControlStandard;
    const bool typed = port_type(type) == rc::Success;
    const std::string path = directory + "portcontrol.cf";
    const std::string fresh = path + ".new";
    std::unique_lock guard(lock_);
    for (auto& p : ports_)
        p.written = false;
    std::ostringstream out;
    std::ifstream old(path);
    std::string line;
    while (std::getline(old, line)) {
        if (line.size() > kLineLimit)
            line.resize(kLineLimit);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        std::istringstream words(line);
        std::string first, protocol_word, port_word, rest;
        if (!(words >> first) || first[0] == '#') {
            out << line << "\r\n";
            continue;
        }
        if (first[0] == 't' || first[0] == 'T')
            continue;
        if (!(words >> protocol_word >> port_word))
            continue;
        const std::uint32_t protocol = protocol_of(protocol_word);
        if (protocol == 0)
            continue;
        const std::uint32_t port = port_of(port_word, protocol);
        std::getline(words, rest);  // an address limits the rule: keep it
        auto it = std::find_if(ports_.begin(), ports_.end(),
                               [&](const PortEntry& p) { return p.protocol == protocol && p.port == port; });
        if (port == 0 || it == ports_.end())
            continue;
        it->written = true;
        out << "enable " << protocol_word << ' ' << port << rest << "\r\n";
    }
    for (const std::uint32_t protocol : {port_protocol::Tcp, port_protocol::Udp})
        for (const std::uint32_t port : kNetbiosPorts)
            if (std::none_of(ports_.begin(), ports_.end(),
                             [&](const PortEntry& p) { return p.protocol == protocol && p.port == port; }))
                out << "disable " << kProtocolTexts[protocol] << ' ' << port << "\r\n";
    for (const auto& p : ports_)
        if (!p.written && !p.from_driver)
            out << "enable " << kProtocolTexts[p.protocol] << ' ' << p.port << "\r\n";
    constexpr const char* kTypeTexts[] = {"standard", "wide-open", "recent-hosts"};
    if (typed)
        out << "type " << kTypeTexts[type] << "\r\n";
    std::FILE* file = platform::create_fresh_file(fresh);
    if (file == nullptr) {
        trace(level::Progress, rc::FileOpen, {static_cast<long>(errno), user::error_text(errno), fresh});
        return rc::FileOpen;
    }
    const std::string content = out.str();
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::remove(fresh.c_str());
        trace(level::Progress, rc::FileWrite, {static_cast<long>(errno), user::error_text(errno), fresh});
        return rc::FileWrite;
    }
    // A new file renamed over the old one: a failed write never leaves a half file behind.
    if (!platform::replace_file(fresh, path)) {
        std::remove(fresh.c_str());
        return rc::FileWrite;
    }
    ports_changed_ = false;
    return rc::Success;
}

// ---- statistics ---------------------------------------------------------------------------

unsigned DriverLink::read_by_names(const std::string& path, std::uint8_t* record,
                                   std::span<const StatisticName> table) {
    const auto description = access_.describe(path);
    const auto values = access_.get(path);
    if (!description || !values) {
        trace(level::Progress, rc::DriverError);
        return rc::DriverError;
    }
    wire::ByteReader names(description->data(), description->size());
    wire::ByteReader in(values->data(), values->size());
    while (!names.empty()) {
        const auto type = names.u8();
        const auto name = names.cstring(names.remaining());
        if (!type || !name)
            break;
        const std::size_t size = value_size(static_cast<char>(*type), in);
        const auto bytes = in.take(size);
        if (!bytes)
            break;
        for (const auto& entry : table)
            if (entry.name.size() == name->size() &&
                ::strncasecmp(entry.name.data(), name->data(), name->size()) == 0)
                std::memcpy(record + entry.offset, bytes->data(), std::min(size, entry.size));
    }
    return rc::Success;
}

unsigned DriverLink::read_status(AdapterEntry& adapter, VantaAdapterStatus& status) {
    std::memset(&status, 0, sizeof(status));
    if (adapter.addresses.empty()) {
        status.hardwareMediaType = kMediaWan;
        status.interfaceStatus = kStatusDisconnected;
        return rc::Success;
    }
    status.address = adapter.addresses.front();
    return read_by_names("Interface/" + dotted(adapter.addresses.front()),
                         reinterpret_cast<std::uint8_t*>(&status), kAdapterNames);
}

unsigned DriverLink::statistics(const VantaAdapter& adapter, VantaAdapterStatus& status) {
    std::memset(&status, 0, sizeof(status));
    std::unique_lock guard(lock_);
    auto it = std::find_if(adapters_.begin(), adapters_.end(),
                           [&](const AdapterEntry& a) { return a.index == adapter.id; });
    if (it == adapters_.end()) {
        trace(level::Progress, rc::AdapterNotFound,
              {std::string(adapter.name), static_cast<long>(adapter.id)});
        return rc::AdapterNotFound;
    }
    if (it->addresses.empty()) {
        // An adapter that had no address yet: the adapter table may know one by now.
        for (auto& fresh : access_.adapters())
            if (fresh.index == it->index)
                it->addresses = fresh.addresses;
    }
    const unsigned result = read_status(*it, status);
    if (result == rc::Success && !it->addresses.empty())
        for (std::size_t i = 0; i < kCounterCount; ++i)
            counters(status)[i] -= counters(it->baseline)[i];
    return result;
}

unsigned DriverLink::clear_statistics(const VantaAdapter& adapter) {
    std::unique_lock guard(lock_);
    auto it = std::find_if(adapters_.begin(), adapters_.end(),
                           [&](const AdapterEntry& a) { return a.index == adapter.id; });
    if (it == adapters_.end()) {
        trace(level::Progress, rc::AdapterNotFound,
              {std::string(adapter.name), static_cast<long>(adapter.id)});
        return rc::AdapterNotFound;
    }
    if (it->addresses.empty())
        return rc::Success;
    VantaAdapterStatus scratch{};
    const unsigned result = read_status(*it, scratch);
    if (result == rc::Success)
        it->baseline = scratch;
    return result;
}

unsigned DriverLink::driver_statistics(VantaDriverStatistics& statistics, bool subtract) {
    std::memset(&statistics, 0, sizeof(statistics));
    auto* record = reinterpret_cast<std::uint8_t*>(&statistics);
    const unsigned result = read_by_names("Fragmentation", record, kDriverNames);
    constexpr std::pair<const char*, std::size_t> kSingles[] = {
        {"Global/Firewall_Up", offsetof(VantaDriverStatistics, FirewallUp)},
        {"Global/Kernel_Thread_Count", offsetof(VantaDriverStatistics, Kernel_Thread_Count)},
        {"Global/Kernel_Tunnel_Count", offsetof(VantaDriverStatistics, Kernel_Tunnel_Count)},
        {"Memory/generic/Bytes", offsetof(VantaDriverStatistics, Bytes)}};
    for (const auto& [path, offset] : kSingles) {
        // A value this driver does not keep reads as 0; the counters above decide the result.
        const auto value = access_.get(path);
        if (!value)
            continue;
        std::memcpy(record + offset, value->data(), std::min<std::size_t>(value->size(), 4));
    }
    if (subtract) {
        auto* fields = reinterpret_cast<std::uint32_t*>(&statistics);
        const auto* base = reinterpret_cast<const std::uint32_t*>(&baseline_);
        for (std::size_t i = 0; i < kBaselineFields; ++i)
            fields[i] -= base[i];
    }
    return result;
}

unsigned DriverLink::clear_driver_statistics() {
    VantaDriverStatistics now{};
    const unsigned result = driver_statistics(now, false);
    if (result == rc::Success)
        baseline_ = now;
    return result;
}

}  // namespace korvell::vantaapi
