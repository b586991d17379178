// The config watcher: each watched file that changed since the last pass goes to its loader. Its
// one row is portcontrol.cf, which the vpn tool hands to the driver. It runs at start-up and on the
// text command A, and then reloads the NAT rules of natpool.cf, which are read here too.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include <cerrno>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "daemons/tunmgrd/tunmgrd.h"
#include "lib/libuser/config.h"
#include "lib/libuser/paths.h"
#include "lib/libvpn/group_file.h"
#include "lib/libvpn/report.h"
#include "lib/libvpnapi/gorvak.h"
#include "platform/process.h"

namespace korvell::tunmgrd {

using vpn::report;
namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;

namespace {

constexpr std::string_view kPortControlLoad = "portcontrol_load";

bool newer(const std::timespec& a, const std::optional<std::timespec>& kept) {
    return !kept || a.tv_sec > kept->tv_sec || (a.tv_sec == kept->tv_sec && a.tv_nsec > kept->tv_nsec);
}

}  // namespace

bool portcontrol_load(const std::string* /*path*/) {
    // The tool reads portcontrol.cf itself; a missing file still runs it, which clears the rules.
    const std::vector<std::string> argv = {user::path_vpn_exe(), std::string(kPortControlLoad)};
    auto process = platform::Process::start(argv);
    if (!process) {
        report(event::TunToolStartFailed, {arg::text(param::Slot1, argv[0])});
        return false;
    }
    process->wait(std::nullopt);
    return true;
}

bool Daemon::config_watcher() {
    bool all_loaded = true;
    std::lock_guard hold(watch_lock);
    for (auto& row : watched) {
        const std::string path = row.path();
        struct stat status {};
        int result = 0;
        do {
            result = ::stat(path.c_str(), &status);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            if (errno == ENOENT)
                row.loader(nullptr);
            else
                report(event::ConfigFileStatFailed,
                       {arg::text(param::Slot1, path), arg::error_number(param::Slot2, errno)});
            continue;
        }
        if (!newer(status.st_mtim, row.kept))
            continue;
        // A configuration writer holds the lock file: a changed file waits for a later pass.
        if (row.kept && user::config_dir_locked())
            continue;
        row.kept = status.st_mtim;
        if (!row.loader(&path)) {
            report(event::ConfigFileLoadFailed, {arg::text(param::Slot1, path)});
            all_loaded = false;
        }
    }
    load_nat();
    return all_loaded;
}

void Daemon::load_nat() {
    // The NAT rules are a cluster's: without its command channel there are none.
    if (vpnapi::gorvak_local_node() == -1)
        return;
    nat.load(user::path_natpool_cf());
    if (!nat.empty())
        notifier.post([] {
            vpnapi::ConnHandle out;
            vpnapi::vpncomm_send_reload(&out, kIkehostd, 0, true);
        });
}

// ---- NAT rules ----------------------------------------------------------------------------------
namespace {

constexpr std::size_t kLineMax = 1024;

// The word behind `key` up to the next blank.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
    const auto at = line.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto rest = line.substr(at + key.size());
    return rest.substr(0, rest.find_first_of(" \t\r\n"));
}

std::optional<std::uint32_t> address_of(std::string_view text) {
    const std::string s(text);
    in_addr address{};
    if (::inet_pton(AF_INET, s.c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

// "first-last"; a range without "-" is unusable.
bool range_of(std::string_view text, std::uint32_t& first, std::uint32_t& last) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos)
        return false;
    const auto a = address_of(text.substr(0, dash));
    const auto b = address_of(text.substr(dash + 1));
    if (!a || !b)
        return false;
    first = *a;
    last = *b;
    return true;
}

// "*" is any tunnel (0); otherwise the decimal handle, read as far as it goes.
std::uint32_t handle_of(std::string_view text) {
    if (!text.empty() && text.front() == '*')
        return 0;
    std::uint32_t handle = 0;
    std::from_chars(text.data(), text.data() + text.size(), handle);
    return handle;
}

const NatRule* choose(const std::vector<NatRule>& rules, bool source, std::uint32_t handle) {
    const NatRule* any = nullptr;
    for (const auto& rule : rules) {
        if (rule.source != source)
            continue;
        if (rule.handle == handle)
            return &rule;
        if (rule.handle == 0 && any == nullptr)
            any = &rule;
    }
    return any;
}

// Replaces the bits of `network` outside `varying` by those of `to`, when they agree with `from`.
void rewrite(wire::be32& network, std::uint32_t from, std::uint32_t to, std::uint32_t varying) {
    const std::uint32_t value = network;
    if (((value ^ from) & ~varying) == 0)
        network = (to & ~varying) | (value & varying);
}

}  // namespace

std::optional<NatRule> nat_rule_of(std::string_view line) {
    if (line.empty() || line.front() == '#' || line.find("action=nat") == std::string_view::npos)
        return std::nullopt;
    NatRule rule;
    if (const auto src = value_of(line, "srctun=")) {
        rule.source = true;
        rule.handle = handle_of(*src);
    } else if (const auto dst = value_of(line, "dsttun=")) {
        rule.handle = handle_of(*dst);
    } else {
        return std::nullopt;
    }
    const auto nat = value_of(line, "nat=");
    const auto real = value_of(line, "real=");
    if (!nat || !real || !range_of(*nat, rule.nat_first, rule.nat_last) ||
        !range_of(*real, rule.real_first, rule.real_last))
        return std::nullopt;
    return rule;
}

bool NatRules::load(const std::string& path) {
    std::istringstream file = vpn::read_group_file(path);
    if (!file)
        return false;
    std::vector<NatRule> rules;
    std::string line;
    while (std::getline(file, line)) {
        if (line.size() > kLineMax)
            line.resize(kLineMax);
        if (const auto rule = nat_rule_of(line))
            rules.push_back(*rule);
    }
    std::reverse(rules.begin(), rules.end());
    std::lock_guard hold(lock_);
    rules_ = std::move(rules);
    return true;
}

bool NatRules::empty() const {
    std::lock_guard hold(lock_);
    return rules_.empty();
}

void NatRules::apply(vpn::TunnelRecord& record) const {
    const std::uint32_t flags = record.flags;
    if ((flags & nat_flag::Candidate) == 0 || (flags & nat_flag::Applies) == 0 || (flags & flag::Owned) != 0)
        return;
    std::lock_guard hold(lock_);
    if (const auto* rule = choose(rules_, true, record.handle))
        rewrite(record.sa[0].network, rule->real_first, rule->nat_first, rule->real_first ^ rule->real_last);
    if (const auto* rule = choose(rules_, false, record.handle))
        rewrite(record.sa[1].network, rule->nat_first, rule->real_first, rule->nat_first ^ rule->nat_last);
}

}  // namespace korvell::tunmgrd
