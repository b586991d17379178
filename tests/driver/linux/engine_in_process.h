// The packet engine in the test's own process, serving its devices over real sockets in a
// scratch install directory: heap memory, no timers or threads, deferred calls run at once, and
// events and shared areas through the device layer. No adapter is touched.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "driver/common/heap_host.h"
#include "driver/common/vpninit.h"
#include "driver/linux/devices.h"

namespace korvell::linuxdrv::testing {

class DeviceHost final : public engine::testing::HeapHost {
  public:
    engine::NtStatus EventCreate(engine::EventId event) override { return DeviceEventCreate(event); }
    void EventSet(engine::EventId event) override { DeviceEventSet(event); }
    void EventReset(engine::EventId event) override { DeviceEventReset(event); }
    std::optional<std::uint32_t> AreaMap(engine::SharedArea area, std::span<std::uint8_t> bytes) override {
        return DeviceAreaMap(area, bytes);
    }
    void AreaUnmap(engine::SharedArea area) override { DeviceAreaUnmap(area); }
    int ForwardToMac(engine::VpnPacket*) override { return 1; }
    void ForwardToMacAddressed(engine::VpnPacket*, std::span<const std::uint8_t, 6>) override {}
    int ForwardToIp(engine::VpnPacket*) override { return 1; }
    void LoopbackEcho(engine::Interface*, std::uint32_t) override {}
    void PacketRelease(engine::VpnPacket&) override {}
    std::optional<std::span<const std::uint8_t, 6>> PacketSourceAddress(const engine::VpnPacket&) override {
        return std::nullopt;
    }
};

// For its life: a scratch directory named by VURIROZOD and the engine started on a DeviceHost.
// The device server, once asked for, is stopped before the engine.
class EngineInProcess {
  public:
    explicit EngineInProcess(const std::string& name) {
        std::string pattern = ::testing::TempDir() + name + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "no scratch directory " << pattern;
        root = pattern;
        ::setenv("VURIROZOD", (root + "/").c_str(), 1);
        engine::SysSetHost(&host);
        engine::VpnEngineStart();
    }
    ~EngineInProcess() {
        server.reset();
        DeviceEventsClose();
        engine::VpnEngineStop();
        engine::SysSetHost(nullptr);
        ::unsetenv("VURIROZOD");
        std::filesystem::remove_all(root);
    }
    EngineInProcess(const EngineInProcess&) = delete;
    EngineInProcess& operator=(const EngineInProcess&) = delete;

    // Serves the devices of `settings.directory`; false when the server does not start.
    bool serve(const DeviceSettings& settings) {
        server.emplace(settings);
        return server->start();
    }

    DeviceHost host;
    std::string root;
    std::optional<DeviceServer> server;
};

}  // namespace korvell::linuxdrv::testing
