// A private message bus (dbus-daemon) and a stand-in for resolved's manager object on it,
// which keeps per-link servers and domains and records every call it is given.
#pragma once

#include <arpa/inet.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dns_settings.h"
#include "platform/private_bus.h"

namespace korvell::vantaroute::testing {

using platform::testing::PrivateBus;

class StandInResolved {
  public:
    // What the link has from the network configuration: a revert returns to it.
    std::map<int, platform::LinkDnsSettings> configured;
    // What it has now.
    std::map<int, platform::LinkDnsSettings> links;

    // With a journal, every call is also appended to that file, for a test in another process.
    explicit StandInResolved(const std::string& address, std::string journal = {})
        : journal_(std::move(journal)) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        if (sd_bus_start(bus_) < 0 ||
            sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1",
                                     "org.freedesktop.resolve1.Manager", kTable, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) < 0)
            return;
        ready_ = true;
        worker_ = std::thread([this] {
            while (!stop_) {
                {
                    const std::lock_guard hold(lock_);
                    while (sd_bus_process(bus_, nullptr) > 0) {
                    }
                }
                sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~StandInResolved() {
        stop_ = true;
        if (worker_.joinable())
            worker_.join();
        sd_bus_flush_close_unref(bus_);
    }
    bool ready() const { return ready_; }
    std::vector<std::string> calls() {
        const std::lock_guard hold(lock_);
        return calls_;
    }
    // Changes made by someone else while the tunnel is up, between calls of the keeper.
    void set(int index, platform::LinkDnsSettings settings) {
        const std::lock_guard hold(lock_);
        links[index] = std::move(settings);
    }
    platform::LinkDnsSettings get(int index) {
        const std::lock_guard hold(lock_);
        return links[index];
    }

  private:
    void record(const std::string& call) {
        calls_.push_back(call);
        if (!journal_.empty())
            std::ofstream(journal_, std::ios::app) << call << "\n";
    }
    static StandInResolved& self(void* data) { return *static_cast<StandInResolved*>(data); }

    static int set_dns(sd_bus_message* m, void* data, sd_bus_error*) {
        auto& me = self(data);
        int index = 0;
        sd_bus_message_read(m, "i", &index);
        std::vector<std::string> servers;
        sd_bus_message_enter_container(m, 'a', "(iay)");
        while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
            int family = 0;
            const void* bytes = nullptr;
            std::size_t size = 0;
            sd_bus_message_read(m, "i", &family);
            sd_bus_message_read_array(m, 'y', &bytes, &size);
            char text[64] = {};
            ::inet_ntop(family, bytes, text, sizeof text);
            servers.emplace_back(text);
            sd_bus_message_exit_container(m);
        }
        std::string call = "SetLinkDNS " + std::to_string(index);
        for (const auto& s : servers)
            call += " " + s;
        me.record(call);
        me.links[index].servers = servers;
        return sd_bus_reply_method_return(m, nullptr);
    }

    static int set_domains(sd_bus_message* m, void* data, sd_bus_error*) {
        auto& me = self(data);
        int index = 0;
        sd_bus_message_read(m, "i", &index);
        std::vector<platform::SearchDomain> domains;
        sd_bus_message_enter_container(m, 'a', "(sb)");
        const char* name = nullptr;
        int route_only = 0;
        while (sd_bus_message_read(m, "(sb)", &name, &route_only) > 0)
            domains.push_back({name, route_only != 0});
        std::string call = "SetLinkDomains " + std::to_string(index);
        for (const auto& d : domains)
            call += std::string(" ") + (d.route_only ? "~" : "") + d.name;
        me.record(call);
        me.links[index].domains = domains;
        return sd_bus_reply_method_return(m, nullptr);
    }

    static int revert(sd_bus_message* m, void* data, sd_bus_error*) {
        auto& me = self(data);
        int index = 0;
        sd_bus_message_read(m, "i", &index);
        me.record("RevertLink " + std::to_string(index));
        me.links[index] = me.configured[index];
        return sd_bus_reply_method_return(m, nullptr);
    }

    static int dns_property(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
                            sd_bus_error*) {
        auto& me = self(data);
        sd_bus_message_open_container(reply, 'a', "(iiay)");
        for (const auto& [index, settings] : me.links)
            for (const auto& server : settings.servers) {
                unsigned char bytes[16] = {};
                const int family = server.find(':') == std::string::npos ? AF_INET : AF_INET6;
                ::inet_pton(family, server.c_str(), bytes);
                sd_bus_message_open_container(reply, 'r', "iiay");
                sd_bus_message_append(reply, "ii", index, family);
                sd_bus_message_append_array(reply, 'y', bytes, family == AF_INET ? 4 : 16);
                sd_bus_message_close_container(reply);
            }
        return sd_bus_message_close_container(reply);
    }

    static int domains_property(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                                void* data, sd_bus_error*) {
        auto& me = self(data);
        sd_bus_message_open_container(reply, 'a', "(isb)");
        for (const auto& [index, settings] : me.links)
            for (const auto& domain : settings.domains)
                sd_bus_message_append(reply, "(isb)", index, domain.name.c_str(), domain.route_only ? 1 : 0);
        return sd_bus_message_close_container(reply);
    }

    static inline const sd_bus_vtable kTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", set_dns, 0),
        SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", set_domains, 0),
        SD_BUS_METHOD("RevertLink", "i", "", revert, 0),
        SD_BUS_PROPERTY("DNS", "a(iiay)", dns_property, 0, 0),
        SD_BUS_PROPERTY("Domains", "a(isb)", domains_property, 0, 0),
        SD_BUS_VTABLE_END,
    };

    std::string journal_;
    sd_bus* bus_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::mutex lock_;  // the maps and the calls, between the worker and the test
    std::vector<std::string> calls_;
    std::thread worker_;
};

}  // namespace korvell::vantaroute::testing
