// A driver for the tools' tests: it answers from tables and keeps every request.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/drvutil/vpn_tool.h"

namespace korvell::drvutil {

using Bytes = std::vector<std::uint8_t>;

struct FakeDriver {
    std::map<std::string, Bytes> describes, values;
    bool refuse = false;
    std::uint32_t refuse_code = 0;  // a control request that alone is refused
    std::vector<std::pair<std::string, Bytes>> sets;
    std::vector<std::pair<std::uint32_t, Bytes>> controls;
    struct PortRule {
        std::uint8_t protocol;
        std::uint16_t port;
        std::uint32_t mode, extra;
    };
    std::vector<PortRule> rules;
    Bytes dump;  // TUNNEL_DUMP's answer
    std::vector<bool> opens;
};

class FakeLink final : public DriverLink {
  public:
    explicit FakeLink(FakeDriver& driver) : d_(driver) {}
    int describe(const std::string& path, Bytes& out) override { return lookup(d_.describes, path, out); }
    int get(const std::string& path, Bytes& out) override { return lookup(d_.values, path, out); }
    int set(const std::string& path, std::span<const std::uint8_t> value) override {
        d_.sets.emplace_back(path, Bytes(value.begin(), value.end()));
        return d_.refuse ? -1 : 0;
    }
    int control(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                std::size_t& returned, std::uint32_t) override {
        d_.controls.emplace_back(code, Bytes(input.begin(), input.end()));
        returned = 0;
        if (code == code::TunnelDump) {
            if (output.size() < d_.dump.size()) {
                output[0] = static_cast<std::uint8_t>(d_.dump.size());
                output[1] = static_cast<std::uint8_t>(d_.dump.size() >> 8);
                output[2] = output[3] = 0;
                returned = 4;
            } else {
                std::copy(d_.dump.begin(), d_.dump.end(), output.begin());
                returned = d_.dump.size();
            }
        }
        return d_.refuse || code == d_.refuse_code ? -1 : 0;
    }
    int port_control(std::uint8_t protocol, std::uint16_t port, std::uint32_t mode,
                     std::uint32_t extra) override {
        d_.rules.push_back({protocol, port, mode, extra});
        return d_.refuse ? -1 : 0;
    }

  private:
    static int lookup(const std::map<std::string, Bytes>& table, const std::string& path, Bytes& out) {
        const auto found = table.find(path);
        if (found == table.end())
            return -1;
        out = found->second;
        return 0;
    }
    FakeDriver& d_;
};

}  // namespace korvell::drvutil
