// The dial-up keeper of the service: the entries of ras.entry are dialled before the daemons
// are resumed, and each connected one gets a watcher thread that dials it again after its line
// drops, told by the service's notice or found by a status poll. A service has no dial dialog:
// where one would be shown, the user counts as cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemons/corvexsvc/reporter.h"
#include "platform/dialup.h"
#include "platform/wait_set.h"

namespace korvell::corvexsvc {

inline constexpr std::size_t kMaxDialEntries = 20;

// The names of ras.entry, taken as written between the commas; at most kMaxDialEntries.
std::vector<std::string> dial_entries(std::string_view setting);

struct KeeperSetup {
    std::vector<std::string> entries;
    // Each watcher has its own: a bus connection serves one thread at a time.
    std::function<std::unique_ptr<platform::DialUp>()> open = [] { return platform::DialUp::open(); };
    // True once the service is stopping: a redial loop ends at its next failed attempt.
    std::function<bool()> stopping = [] { return false; };
    std::chrono::milliseconds redial_pause{3000};
    std::chrono::milliseconds watch_interval{5000};
    std::chrono::milliseconds after_drop{1000};
    std::chrono::milliseconds dial_limit{120000};  // a call not up by then has failed
    std::chrono::milliseconds state_poll{200};
};

// How a dial of an entry ended: connected or not, the entry's call as it was found once connected
// (none when it was gone again by then), and whether it was refused for want of rights.
struct DialOutcome {
    bool connected = false;
    std::optional<platform::DialCall> call;
    bool denied = false;
};

class DialKeeper {
  public:
    DialKeeper(Reporter& reporter, KeeperSetup setup);
    ~DialKeeper();  // ends and joins the watchers
    DialKeeper(const DialKeeper&) = delete;
    DialKeeper& operator=(const DialKeeper&) = delete;

    // Dials every entry in order on this thread and starts a watcher for each that is up.
    void start();
    // Dials until the entry is connected, or until a stop; an entry that is up is left as it is.
    DialOutcome dial_entry(platform::DialUp& dialup, const std::string& entry);
    std::size_t watchers() const { return watchers_.size(); }
    // The watchers that still follow their entry.
    std::size_t watching() const { return watching_; }

  private:
    // The entry's dial parameters; nothing, reported, when the service gives none.
    std::optional<platform::DialParams> read_params(platform::DialUp& dialup, const std::string& entry);
    DialOutcome dial_once(platform::DialUp& dialup, const platform::DialParams& params);
    // Follows a call until it is up (nothing), or why it is not: gone, late, or a stop.
    std::optional<std::string> await_connected(platform::DialUp& dialup, const std::string& handle);
    // Frees the entry's device of calls that ras.entry does not name; false when another
    // configured entry holds it.
    bool device_free(platform::DialUp& dialup, const platform::DialParams& params);
    bool configured(const std::string& entry) const;
    void report_refusal(const platform::DialError& refusal);
    // A call of the entry that failed, and why.
    void report_failed_call(const std::string& entry, const std::string& error);
    // The call's addresses, and the entry's own one.
    void report_addresses(platform::DialUp& dialup, const platform::DialCall& call,
                          const platform::DialParams& params);
    void report_dialling(const platform::DialParams& params);
    // Ends a call and waits until the service has let it go, so that a redial finds its device
    // free.
    void hang_up(platform::DialUp& dialup, const std::string& handle);
    // Waits for the service's notice that the call drops, until the next status poll is due:
    // true when the notice came, false when the poll is due or the keeper ends, which ends the
    // wait at once.
    bool await_drop(platform::DialUp& dialup, const std::string& handle);
    // Follows the entry's call over the watcher's own connection to the service.
    void watch(const std::string& entry, platform::DialCall call, std::unique_ptr<platform::DialUp> dialup);
    // Waits for `time` unless the keeper ends first; false when it ends.
    bool pause(std::chrono::milliseconds time);
    bool ending() const { return stop_.raised() || setup_.stopping(); }

    Reporter& reporter_;
    KeeperSetup setup_;
    // Raised when the keeper ends; the watchers wait on it beside their bus.
    platform::StopSignal stop_;
    std::atomic<std::size_t> watching_{0};
    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<std::thread> watchers_;
};

}  // namespace korvell::corvexsvc
