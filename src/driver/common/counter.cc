// Counter slots, their registration on a site's first hit, and their publication under
// Counter/... of the parameter tree by deferred work.
#include "driver/common/counter.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "driver/common/defer.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpntimer.h"
#include "messages/catalogue.h"

namespace korvell::engine {
namespace {

constexpr std::uint32_t kOverloadReportSeconds = 600;
constexpr std::string_view kCounterSection = "Counter/";
constexpr std::string_view kCounterDirectory = "common/";
constexpr std::size_t kPathMax = 96;
constexpr const char* kNoLineName = "??";

// What publication needs of a slot: its row, and the node path and value name it goes under.
struct Publication {
    StatRow row;
    std::array<char, kPathMax> node{};
    std::array<char, 12> name{};
    std::atomic<bool> ready{false};  // the key and path are written
    bool published = false;          // publisher only
};

struct Counters {
    std::array<CounterSlot, kCounterSlots> slots{};
    std::array<Publication, kCounterSlots> publications{};
    std::atomic<std::uint32_t> next_slot{1};
    std::uint32_t first_unpublished = 1;  // publisher only
    std::atomic<bool> publication_pending{false};
};
Counters g_counters;

// "CTR#common/vpnmem.cc/549" becomes the node "Counter/common/vpnmem.cc" and the value "549".
void DerivePath(std::string_view key, Publication& publication) {
    auto path = key.substr(kCounterKeyPrefix.size());
    while (path.starts_with("../"))
        path.remove_prefix(3);
    if (auto dots = path.rfind("..\\"); dots != std::string_view::npos)
        path.remove_prefix(dots + 3);
    std::string_view node = path;
    std::string_view name = kNoLineName;
    if (auto slash = path.rfind('/'); slash != std::string_view::npos && slash + 1 < path.size() &&
                                      path[slash + 1] >= '0' && path[slash + 1] <= '9') {
        node = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    auto out =
        std::copy_n(kCounterSection.begin(), std::min(kCounterSection.size(), publication.node.size() - 1),
                    publication.node.begin());
    const auto room = static_cast<std::size_t>(publication.node.end() - out) - 1;
    out = std::transform(node.begin(), node.begin() + std::min(node.size(), room), out,
                         [](char c) { return c == '\\' ? '/' : c; });
    *out = '\0';
    const auto name_length = std::min(name.size(), publication.name.size() - 1);
    std::copy_n(name.begin(), name_length, publication.name.begin());
    publication.name[name_length] = '\0';
}

void PublishDeferred(void*) {
    VpnCounterPublish();
}

void SchedulePublication() {
    if (g_counters.publication_pending.exchange(true))
        return;
    if (!VpnQueueDeferred(PublishDeferred, nullptr))
        g_counters.publication_pending.store(false);  // the next registration tries again
}

}  // namespace

CounterSlot& VpnCounterRegister(std::string_view key) {
    const auto index = g_counters.next_slot.fetch_add(1, std::memory_order_relaxed);
    if (index >= kCounterSlots) {
        g_counters.next_slot.store(kCounterSlots, std::memory_order_relaxed);
        return g_counters.slots[0];
    }
    auto& slot = g_counters.slots[index];
    const auto length = std::min(key.size(), slot.key.size() - 1);
    std::copy_n(key.begin(), length, slot.key.begin());
    slot.key[length] = '\0';
    auto& publication = g_counters.publications[index];
    DerivePath({slot.key.data(), length}, publication);
    publication.row =
        StatRow{nullptr, publication.name.data(), StatType::Int, nullptr, slot.count.address(), nullptr, 0};
    publication.ready.store(true, std::memory_order_release);
    SchedulePublication();
    return slot;
}

CounterSlot& CounterSite::attach() {
    std::array<char, kCounterKeySize> key{};
    auto* out = std::copy(kCounterKeyPrefix.begin(), kCounterKeyPrefix.end(), key.begin());
    const std::string_view file(file_);
    const auto room = static_cast<std::size_t>(key.end() - out) - 12;
    out = std::copy(kCounterDirectory.begin(), kCounterDirectory.end(), out);
    out = std::copy_n(file.begin(), std::min(file.size(), room - kCounterDirectory.size()), out);
    *out++ = '/';
    out = std::to_chars(out, key.end() - 1, line_).ptr;
    auto& slot = VpnCounterRegister({key.data(), static_cast<std::size_t>(out - key.data())});
    // Two first hits at once register twice; the second slot is then simply never counted.
    CounterSlot* expected = nullptr;
    if (!slot_.compare_exchange_strong(expected, &slot, std::memory_order_acq_rel))
        return *expected;
    return slot;
}

void VpnCounterOverload(CounterSite& site) {
    auto& slot = site.slot();
    slot.count.bump();
    const auto now = VpnClockNow();
    const std::uint32_t last = slot.last_report;
    if (last != 0 && now - last < kOverloadReportSeconds)
        return;
    slot.last_report = now == 0 ? 1 : now;
    const std::string_view key(slot.key.data());
    VpnLogEvent(
        msg::event::EngineQueueOverload,
        {LogArg::D(slot.count), LogArg::S(key.substr(std::min(key.size(), kCounterKeyPrefix.size())))});
}

void VpnCounterPublish() {
    g_counters.publication_pending.store(false);
    const auto end =
        std::min<std::uint32_t>(g_counters.next_slot.load(std::memory_order_acquire), kCounterSlots);
    auto index = g_counters.first_unpublished;
    for (; index < end; ++index) {
        auto& publication = g_counters.publications[index];
        if (!publication.ready.load(std::memory_order_acquire))
            break;  // being registered; the registration schedules another run
        if (publication.published)
            continue;
        auto* node = VpnStatsLookup(publication.node.data(), true);
        if (node == nullptr)
            break;  // no tree yet, or no memory: try again on a later run
        VpnStatsAddChild(*node, publication.row);
        publication.published = true;
    }
    g_counters.first_unpublished = index;
}

void VpnCounterReset() {
    // Sites keep their slots; the counts restart and every row is published again into the
    // next tree.
    for (auto& slot : g_counters.slots) {
        slot.count = 0;
        slot.last_report = 0;
    }
    for (auto& publication : g_counters.publications) {
        publication.published = false;
        publication.row.link = nullptr;
    }
    g_counters.first_unpublished = 1;
    g_counters.publication_pending.store(false);
}

}  // namespace korvell::engine
