#include "platform/dns_settings.h"

#ifdef KORVELL_HAVE_SYSTEMD

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "platform/bus.h"

namespace korvell::platform {

namespace {

constexpr const char* kResolvedName = "org.freedesktop.resolve1";
constexpr const char* kManagerPath = "/org/freedesktop/resolve1";
constexpr const char* kManagerInterface = "org.freedesktop.resolve1.Manager";
using bus::BusError;
using bus::BusPtr;
using bus::kCallTimeoutMicroseconds;
using bus::MessagePtr;

// One address in resolved's form: a family and its raw bytes.
struct RawAddress {
    int family = AF_INET;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t size = 4;
};

std::optional<RawAddress> parse_address(const std::string& text) {
    RawAddress raw;
    if (::inet_pton(AF_INET, text.c_str(), raw.bytes.data()) == 1)
        return raw;
    raw.family = AF_INET6;
    raw.size = 16;
    if (::inet_pton(AF_INET6, text.c_str(), raw.bytes.data()) == 1)
        return raw;
    return std::nullopt;
}

std::optional<std::string> address_text(int family, const void* bytes, std::size_t size) {
    if ((family != AF_INET || size != 4) && (family != AF_INET6 || size != 16))
        return std::nullopt;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (::inet_ntop(family, bytes, text.data(), text.size()) == nullptr)
        return std::nullopt;
    return std::string(text.data());
}

class SdResolvedBus final : public ResolvedBus {
  public:
    explicit SdResolvedBus(BusPtr bus) : bus_(std::move(bus)) {}

    bool running() override { return bus::name_has_owner(bus_.get(), kResolvedName); }

    std::optional<LinkDnsSettings> link_settings(int ifindex) override {
        LinkDnsSettings settings;
        auto servers = read_property("DNS", "a(iiay)");
        auto domains = read_property("Domains", "a(isb)");
        if (!servers || !domains)
            return std::nullopt;
        if (!read_servers(servers->get(), ifindex, settings.servers) ||
            !read_domains(domains->get(), ifindex, settings.domains))
            return std::nullopt;
        return settings;
    }

    bool set_link_servers(int ifindex, const std::vector<std::string>& servers) override {
        auto message = new_call("SetLinkDNS");
        if (!message || sd_bus_message_append(message.get(), "i", ifindex) < 0 ||
            sd_bus_message_open_container(message.get(), 'a', "(iay)") < 0)
            return false;
        for (const auto& server : servers) {
            const auto raw = parse_address(server);
            if (!raw)
                return false;
            if (sd_bus_message_open_container(message.get(), 'r', "iay") < 0 ||
                sd_bus_message_append(message.get(), "i", raw->family) < 0 ||
                sd_bus_message_append_array(message.get(), 'y', raw->bytes.data(), raw->size) < 0 ||
                sd_bus_message_close_container(message.get()) < 0)
                return false;
        }
        return sd_bus_message_close_container(message.get()) >= 0 && call(message.get());
    }

    bool set_link_domains(int ifindex, const std::vector<SearchDomain>& domains) override {
        auto message = new_call("SetLinkDomains");
        if (!message || sd_bus_message_append(message.get(), "i", ifindex) < 0 ||
            sd_bus_message_open_container(message.get(), 'a', "(sb)") < 0)
            return false;
        for (const auto& domain : domains)
            if (sd_bus_message_append(message.get(), "(sb)", domain.name.c_str(), domain.route_only ? 1 : 0) <
                0)
                return false;
        return sd_bus_message_close_container(message.get()) >= 0 && call(message.get());
    }

    bool revert_link(int ifindex) override {
        auto message = new_call("RevertLink");
        return message && sd_bus_message_append(message.get(), "i", ifindex) >= 0 && call(message.get());
    }

  private:
    MessagePtr new_call(const char* member) {
        sd_bus_message* raw = nullptr;
        if (sd_bus_message_new_method_call(bus_.get(), &raw, kResolvedName, kManagerPath, kManagerInterface,
                                           member) < 0)
            return nullptr;
        return MessagePtr(raw);
    }

    bool call(sd_bus_message* message) {
        BusError error;
        return sd_bus_call(bus_.get(), message, kCallTimeoutMicroseconds, &error.error, nullptr) >= 0;
    }

    std::optional<MessagePtr> read_property(const char* name, const char* type) {
        BusError error;
        sd_bus_message* raw = nullptr;
        if (sd_bus_get_property(bus_.get(), kResolvedName, kManagerPath, kManagerInterface, name,
                                &error.error, &raw, type) < 0)
            return std::nullopt;
        return MessagePtr(raw);
    }

    static bool read_servers(sd_bus_message* reply, int ifindex, std::vector<std::string>& out) {
        if (sd_bus_message_enter_container(reply, 'a', "(iiay)") < 0)
            return false;
        for (;;) {
            const int entered = sd_bus_message_enter_container(reply, 'r', "iiay");
            if (entered < 0)
                return false;
            if (entered == 0)
                break;
            int link = 0, family = 0;
            const void* bytes = nullptr;
            std::size_t size = 0;
            if (sd_bus_message_read(reply, "ii", &link, &family) < 0 ||
                sd_bus_message_read_array(reply, 'y', &bytes, &size) < 0 ||
                sd_bus_message_exit_container(reply) < 0)
                return false;
            if (link != ifindex)
                continue;
            if (auto text = address_text(family, bytes, size))
                out.push_back(std::move(*text));
        }
        return sd_bus_message_exit_container(reply) >= 0;
    }

    static bool read_domains(sd_bus_message* reply, int ifindex, std::vector<SearchDomain>& out) {
        if (sd_bus_message_enter_container(reply, 'a', "(isb)") < 0)
            return false;
        for (;;) {
            int link = 0, route_only = 0;
            const char* name = nullptr;
            const int read = sd_bus_message_read(reply, "(isb)", &link, &name, &route_only);
            if (read < 0)
                return false;
            if (read == 0)
                break;
            if (link == ifindex)
                out.push_back({name, route_only != 0});
        }
        return sd_bus_message_exit_container(reply) >= 0;
    }

    BusPtr bus_;
};

}  // namespace

std::unique_ptr<ResolvedBus> ResolvedBus::open(std::string_view address) {
    auto connection = bus::open(address);
    if (!connection)
        return nullptr;
    return std::make_unique<SdResolvedBus>(std::move(connection));
}

}  // namespace korvell::platform

#else

namespace korvell::platform {

std::unique_ptr<ResolvedBus> ResolvedBus::open(std::string_view) {
    return nullptr;
}

}  // namespace korvell::platform

#endif
