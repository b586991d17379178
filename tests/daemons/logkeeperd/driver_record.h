// Driver log records written out by hand, and a sender that keeps what the formatter sends.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "daemons/logkeeperd/format.h"

namespace korvell::logkeeper::test {

// Configuration lookups of the formatter read an install directory of the test's own.
inline const bool g_install = [] {
    const auto dir =
        std::filesystem::temp_directory_path() / ("korvell-drvlog-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("VURIROZOD", dir.c_str(), 1);
    return true;
}();

inline void le32_at(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A packet record: type, captured bytes, packet length, sequence, interface address, packet.
inline std::vector<std::uint8_t> packet_record(std::uint32_t type, const std::vector<std::uint8_t>& packet,
                                               std::uint32_t sequence = 1,
                                               std::uint32_t interface = 0x0100000A) {
    std::vector<std::uint8_t> out(68 + packet.size(), 0);
    le32_at(out, 0, type);
    le32_at(out, 4, static_cast<std::uint32_t>(packet.size()));
    le32_at(out, 8, static_cast<std::uint32_t>(packet.size()));
    le32_at(out, 12, sequence);
    le32_at(out, 24, interface);
    std::copy(packet.begin(), packet.end(), out.begin() + 68);
    return out;
}

// An IPv4 header 10.0.0.1 -> 10.0.0.2 and the first bytes of its transport header.
inline std::vector<std::uint8_t> ipv4(std::uint8_t protocol, std::vector<std::uint8_t> transport,
                                      std::uint16_t fragment = 0) {
    std::vector<std::uint8_t> out = {0x45,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     static_cast<std::uint8_t>(fragment >> 8),
                                     static_cast<std::uint8_t>(fragment),
                                     64,
                                     protocol,
                                     0,
                                     0,
                                     10,
                                     0,
                                     0,
                                     1,
                                     10,
                                     0,
                                     0,
                                     2};
    const auto total = static_cast<std::uint16_t>(out.size() + transport.size());
    out[2] = static_cast<std::uint8_t>(total >> 8);
    out[3] = static_cast<std::uint8_t>(total);
    for (auto byte : transport)
        out.push_back(byte);
    return out;
}

struct SentEvent {
    std::uint32_t msgid;
    std::vector<user::qovl_param> params;
    std::vector<std::string> texts;  // the string values, in order
};

struct Capture {
    std::vector<SentEvent> sent;
    EventSender sender() {
        return [this](std::uint32_t msgid, user::ParamList params, const user::EventStamp*, std::uint32_t) {
            SentEvent event{msgid, {params.begin(), params.end()}, {}};
            for (const auto& param : params)
                if (param.type == static_cast<std::uint32_t>(user::ParamType::String))
                    event.texts.emplace_back(reinterpret_cast<const char*>(param.value));
            sent.push_back(std::move(event));
        };
    }
};

}  // namespace korvell::logkeeper::test
