#include "platform/dns_settings.h"

#ifdef KORVELL_HAVE_SYSTEMD

#include <arpa/inet.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace korvell::platform {

namespace {

constexpr const char* kResolvedName = "org.freedesktop.resolve1";
constexpr const char* kManagerPath = "/org/freedesktop/resolve1";
constexpr const char* kManagerInterface = "org.freedesktop.resolve1.Manager";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr std::uint64_t kCallTimeoutMicroseconds = 5'000'000;  // a hung resolved must not hold a request

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// An sd_bus_error freed on every path.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
};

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

    bool running() override {
        BusError error;
        sd_bus_message* raw = nullptr;
        if (sd_bus_call_method(bus_.get(), kBusName, kBusPath, kBusName, "NameHasOwner", &error.error, &raw,
                               "s", kResolvedName) < 0)
            return false;
        const MessagePtr reply(raw);
        int owned = 0;
        return sd_bus_message_read(reply.get(), "b", &owned) >= 0 && owned != 0;
    }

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
    sd_bus* raw = nullptr;
    if (address.empty()) {
        if (sd_bus_open_system(&raw) < 0)
            return nullptr;
    } else {
        const std::string text(address);
        if (sd_bus_new(&raw) < 0)
            return nullptr;
        BusPtr owned(raw);
        if (sd_bus_set_address(raw, text.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
            sd_bus_start(raw) < 0)
            return nullptr;
        raw = owned.release();
    }
    BusPtr bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutMicroseconds);
    return std::make_unique<SdResolvedBus>(std::move(bus));
}

}  // namespace korvell::platform

#else

namespace korvell::platform {

std::unique_ptr<ResolvedBus> ResolvedBus::open(std::string_view) {
    return nullptr;
}

}  // namespace korvell::platform

#endif
