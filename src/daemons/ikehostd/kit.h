// The daemon's side of the negotiator kit: the login with the certificate profile that Startup
// triggers, the check every negotiation makes before it uses the kit, and the hand-over of
// pre-shared keys to the kit's protected key file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemons/ikehostd/policy.h"
#include "kits/certutil/certutil.h"
#include "kits/kmpapi32/kmpapi32.h"

namespace korvell::ikehostd {

// The default profile password is a setting, the one the certificate utilities read.
inline constexpr std::string_view kDefaultPasswordKey = certutil::kDefaultPasswordKey;
inline constexpr std::string_view kDefaultPassword = certutil::kDefaultPasswordFallback;
inline constexpr std::size_t kPasswordMax = 127;

enum class KitState : std::uint32_t { Off = 0, On = 1, Starting = 2 };
inline constexpr std::uint32_t kLoginDefault = 6;
inline constexpr std::uint32_t kLoginOwn = 7;
// A negotiation that finds the kit starting looks again after this long.
inline constexpr std::chrono::seconds kStartingWait{5};

struct Kit {
    std::atomic<KitState> state{KitState::Off};
    std::mutex lock;  // one start at a time
    kmp::Session* session = nullptr;
    kmp::PeerContextList* contexts = nullptr;
    std::atomic<std::uint32_t> login_mode{0};  // written by a start, read by running checks
    std::string config_dir;
    std::string tmp_dir;
    std::string default_password = std::string(kDefaultPassword);
    // The daemon's debug level as it stands (Reconfig changes it); none: 0.
    const std::atomic<int>* debug = nullptr;

    // The kit's refused files (a link or a FIFO in place of the profile or the key file) reach
    // the daemon's log.
    Kit();
    ~Kit();
    // Logs in (again) and makes the peer-context list; the outcome is `state`.
    void start(std::optional<std::string_view> password);
    int login(std::optional<std::string_view> password);
    // 0 when the kit can be used for the method, else 1. While the kit starts, waits for it.
    int check(AuthMethod method);
    // Sets `state` and wakes the negotiations that wait for a start to end.
    void set_state(KitState s);

    std::string path(std::string_view name) const { return config_dir + "/" + std::string(name); }
    std::string shared_key_file() const { return path("isakmp_sharedkeys.txt"); }
    // Stores a gateway's pre-shared key under its identity: 0 or -1.
    int set_preshared_key(std::string_view key, const Identity& identity);

  private:
    int debug_level() const { return debug ? debug->load() : 0; }
    std::mutex state_lock_;
    std::condition_variable state_changed_;
    // What the last failed login reported, repeated to each negotiation that finds the kit off.
    std::string failure_;
};

// Text of a distinguished name in DER, through the kit.
std::optional<std::vector<std::uint8_t>> dn_to_der(const std::string& text);

}  // namespace korvell::ikehostd
