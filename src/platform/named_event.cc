#include "platform/named_event.h"

#include "platform/dirs.h"
#include "platform/peer_owner.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace korvell::platform {

namespace {

constexpr std::string_view kGuardFile = "/.objects.lock";
constexpr std::string_view kEventSuffix = ".event";
constexpr std::string_view kMutexSuffix = ".mutex";
constexpr mode_t kObjectMode = 0660;
constexpr mode_t kSharedDirectoryMode = 01770;  // the group may add objects, not remove root's
constexpr mode_t kPrivateDirectoryMode = 0770;
constexpr std::uint32_t kEventMagic = 0x4B564556;  // "KVEV"
// Byte 0 of an object's file: shared-locked by every open handle. Byte 1: a mutex's owner.
constexpr off_t kPresenceByte = 0;
constexpr off_t kOwnerByte = 1;
constexpr auto kMutexPollStart = std::chrono::milliseconds(1);
constexpr auto kMutexPollLongest = std::chrono::milliseconds(10);
constexpr auto kWaitAnyFallbackSlice = std::chrono::milliseconds(20);
// A spin looks at the clock once in this many looks at the event.
constexpr std::uint32_t kSpinRoundsPerClock = 32;

bool lock_byte(int fd, off_t byte, short type, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

std::optional<gid_t> service_group() {
    return group_id(kProductGroup);
}

// Root hands its objects to the group, so that the console can open what it needs.
void share_with_group(int fd) {
    if (::geteuid() != 0)
        return;
    if (const auto gid = service_group())
        (void)::fchown(fd, 0, *gid);
    ::fchmod(fd, kObjectMode);
}

bool ensure_directory(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// The file name of an object: Windows-style "Global\" prefixes dropped, separators replaced.
std::string object_file(std::string_view name, std::string_view suffix) {
    for (std::string_view prefix : {"Global\\", "Local\\"}) {
        if (name.starts_with(prefix))
            name.remove_prefix(prefix.size());
    }
    std::string file(name);
    for (char& c : file) {
        if (c == '/' || c == '\\' || c == '\0')
            c = '_';
    }
    if (file.empty() || file == "." || file == "..")
        file = "_" + file;
    return file.append(suffix);
}

// Serialises creating and opening objects, so that "is anybody holding it" and "hold it" are
// one step for every process.
class Guard {
  public:
    explicit Guard(const std::string& directory) {
        const std::string path = directory + std::string(kGuardFile);
        fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kObjectMode));
        if (fd_ && !lock_byte(fd_.get(), 0, F_WRLCK, true))
            fd_.reset();
        if (fd_)
            share_with_group(fd_.get());
    }
    bool held() const { return fd_.valid(); }

  private:
    UniqueFd fd_;
};

struct Opened {
    UniqueFd fd;
    bool created = false;
};

// Opens (or creates) the object's file and takes the presence lock. A file that nobody holds
// counts as absent: a creator starts it afresh through `initialise`.
template <typename Initialise>
std::optional<Opened> open_object(std::string_view name, std::string_view suffix, bool may_create,
                                  Initialise initialise) {
    const std::string directory = run_directory();
    if (directory.empty())
        return std::nullopt;
    Guard guard(directory);
    if (!guard.held())
        return std::nullopt;
    const std::string path = directory + "/" + object_file(name, suffix);
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags | (may_create ? O_CREAT : 0), kObjectMode));
    if (!fd)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::nullopt;
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return std::nullopt;
    }
    const bool held = !lock_byte(fd.get(), kPresenceByte, F_WRLCK, false);
    if (held && errno != EAGAIN && errno != EACCES)
        return std::nullopt;
    // Root trusts no object that another account made: one in use is refused, a stale one
    // is replaced.
    if (::geteuid() == 0 && info.st_uid != 0) {
        if (held || !may_create) {
            errno = held ? EACCES : ENOENT;
            return std::nullopt;
        }
        ::unlink(path.c_str());
        fd.reset(::open(path.c_str(), flags | O_CREAT | O_EXCL, kObjectMode));
        if (!fd || !lock_byte(fd.get(), kPresenceByte, F_WRLCK, false))
            return std::nullopt;
    }
    Opened opened;
    if (!held) {
        if (!may_create) {
            errno = ENOENT;
            return std::nullopt;
        }
        if (!initialise(fd.get()))
            return std::nullopt;
        share_with_group(fd.get());
        opened.created = true;
    }
    if (!lock_byte(fd.get(), kPresenceByte, F_RDLCK, true))
        return std::nullopt;
    opened.fd = std::move(fd);
    return opened;
}

long futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout) {
    return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

timespec to_timespec(std::chrono::nanoseconds span) {
    if (span.count() < 0)
        span = {};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((span - seconds).count())};
}

using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> deadline_of(WaitTime timeout) {
    if (!timeout)
        return std::nullopt;
    return Clock::now() + *timeout;
}

}  // namespace

std::string run_directory() {
    std::string path = directory(Dir::Run);
    const bool installed = !install_root();
    if (!ensure_directory(path, installed ? kSharedDirectoryMode : kPrivateDirectoryMode))
        return {};
    if (installed && ::geteuid() == 0) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && info.st_uid == 0) {
            if (const auto gid = service_group(); gid && info.st_gid != *gid)
                (void)::chown(path.c_str(), 0, *gid);
        }
    }
    return path;
}

std::string named_event_file(std::string_view name) {
    return run_directory() + "/" + object_file(name, kEventSuffix);
}

// The state of an event in its mapped file. `generation` counts the sets and is the futex
// word every waiter sleeps on; `grants` are sets of an auto-reset event handed to waiters.
struct NamedEvent::Shared {
    std::uint32_t magic;
    std::uint32_t kind;
    std::uint32_t signaled;
    std::uint32_t generation;
    std::uint32_t waiters;
    std::uint32_t grants;
};

namespace {

using Word = std::atomic_ref<std::uint32_t>;

NamedEvent::Shared* map_event(int fd) {
    void* area = ::mmap(nullptr, sizeof(NamedEvent::Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return area == MAP_FAILED ? nullptr : static_cast<NamedEvent::Shared*>(area);
}

// Maps an event's file once it holds a whole, initialised event; else null with EINVAL.
NamedEvent::Shared* map_whole_event(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(sizeof(NamedEvent::Shared))) {
        errno = EINVAL;
        return nullptr;
    }
    NamedEvent::Shared* shared = map_event(fd);
    if (shared == nullptr)
        return nullptr;
    if (Word(shared->magic).load() != kEventMagic) {
        ::munmap(shared, sizeof(NamedEvent::Shared));
        errno = EINVAL;
        return nullptr;
    }
    return shared;
}

// The wake-up is a system call; with nobody counted as waiting it is left out. A waiter counts
// itself before it first looks at the event, and both sides use sequentially consistent order,
// so a waiter that the count misses sees the set before it sleeps.
void wake_all(NamedEvent::Shared* shared) {
    Word(shared->generation).fetch_add(1);
    if (Word(shared->waiters).load() != 0)
        futex(&shared->generation, FUTEX_WAKE, INT_MAX, nullptr);
}

}  // namespace

NamedEvent::NamedEvent(UniqueFd file, Shared* shared, std::string name)
    : file_(std::move(file)), shared_(shared), name_(std::move(name)) {}

NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : file_(std::move(other.file_)),
      shared_(std::exchange(other.shared_, nullptr)),
      name_(std::move(other.name_)) {}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
    if (this != &other) {
        if (shared_ != nullptr)
            ::munmap(shared_, sizeof(Shared));
        file_ = std::move(other.file_);
        shared_ = std::exchange(other.shared_, nullptr);
        name_ = std::move(other.name_);
    }
    return *this;
}

NamedEvent::~NamedEvent() {
    if (shared_ != nullptr)
        ::munmap(shared_, sizeof(Shared));
}

std::optional<NamedEvent> NamedEvent::create(std::string_view name, EventReset kind, bool initially_set,
                                             bool* existed) {
    auto initialise = [&](int fd) {
        if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, sizeof(Shared)) != 0)
            return false;
        Shared* shared = map_event(fd);
        if (shared == nullptr)
            return false;
        shared->kind = static_cast<std::uint32_t>(kind);
        shared->signaled = initially_set ? 1 : 0;
        Word(shared->magic).store(kEventMagic);
        ::munmap(shared, sizeof(Shared));
        return true;
    };
    auto opened = open_object(name, kEventSuffix, true, initialise);
    if (!opened)
        return std::nullopt;
    if (existed != nullptr)
        *existed = !opened->created;
    Shared* shared = map_whole_event(opened->fd.get());
    if (shared == nullptr)
        return std::nullopt;
    return NamedEvent(std::move(opened->fd), shared, std::string(name));
}

std::optional<NamedEvent> NamedEvent::open(std::string_view name) {
    auto opened = open_object(name, kEventSuffix, false, [](int) { return false; });
    if (!opened)
        return std::nullopt;
    Shared* shared = map_whole_event(opened->fd.get());
    if (shared == nullptr)
        return std::nullopt;
    return NamedEvent(std::move(opened->fd), shared, std::string(name));
}

EventReset NamedEvent::kind() const {
    return Word(shared_->kind).load() == static_cast<std::uint32_t>(EventReset::Auto) ? EventReset::Auto
                                                                                      : EventReset::Manual;
}

void NamedEvent::set() {
    if (kind() == EventReset::Auto) {
        // A waiter already asleep gets the set for itself, so a reset that follows cannot
        // take it back from it.
        std::uint32_t grants = Word(shared_->grants).load();
        bool handed = false;
        while (grants < Word(shared_->waiters).load()) {
            if (Word(shared_->grants).compare_exchange_weak(grants, grants + 1)) {
                handed = true;
                break;
            }
        }
        if (!handed)
            Word(shared_->signaled).store(1);
    } else {
        Word(shared_->signaled).store(1);
    }
    wake_all(shared_);
}

void NamedEvent::reset() {
    Word(shared_->signaled).store(0);
}

bool NamedEvent::is_set() const {
    return Word(shared_->signaled).load() != 0;
}

// A manual-reset event is passed while set; an auto-reset one is consumed by the taker.
bool NamedEvent::take_if_set() {
    if (kind() == EventReset::Manual)
        return is_set();
    std::uint32_t grants = Word(shared_->grants).load();
    while (grants > 0) {
        if (Word(shared_->grants).compare_exchange_weak(grants, grants - 1))
            return true;
    }
    std::uint32_t expected = 1;
    return Word(shared_->signaled).compare_exchange_strong(expected, 0);
}

bool NamedEvent::spin_until_set(std::chrono::microseconds spin) const {
    const auto until = Clock::now() + spin;
    for (std::uint32_t round = 1;; ++round) {
        if (is_set())
            return true;
        if (round % kSpinRoundsPerClock == 0 && Clock::now() >= until)
            return false;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

WaitResult SpinningWaiter::wait(NamedEvent& event, WaitTime timeout) {
    const auto start = Clock::now();
    if (flowing_)
        event.spin_until_set(spin_);
    const WaitResult result = event.wait(timeout);
    // Preemptions of this thread: a sleep is a voluntary switch and does not count.
    rusage usage{};
    const long held_off = ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : held_off_ + 1;
    flowing_ = result == WaitResult::Signaled && Clock::now() - start <= spin_ && held_off == held_off_;
    held_off_ = held_off;
    return result;
}

WaitResult NamedEvent::wait(WaitTime timeout) {
    NamedEvent* self = this;
    WaitResult result = WaitResult::Failed;
    if (wait_any(std::span<NamedEvent* const>(&self, 1), timeout, &result))
        return WaitResult::Signaled;
    return result;
}

std::optional<std::size_t> NamedEvent::wait_any(std::span<NamedEvent* const> events, WaitTime timeout,
                                                WaitResult* result) {
    WaitResult outcome = WaitResult::Failed;
    std::optional<std::size_t> which;
    if (events.empty() || events.size() > FUTEX_WAITV_MAX) {
        errno = EINVAL;
        if (result != nullptr)
            *result = outcome;
        return which;
    }
    // From here on the waiter counts as waiting: every set of a manual-reset event after this
    // point wakes it, even one that a reset undoes before it looks. The words live on the stack:
    // a wait is on the packet path.
    std::array<std::uint32_t, FUTEX_WAITV_MAX> started;
    for (std::size_t i = 0; i < events.size(); ++i) {
        Word(events[i]->shared_->waiters).fetch_add(1);
        started[i] = Word(events[i]->shared_->generation).load();
    }
    auto set_since_start = [&](std::size_t i) {
        return events[i]->kind() == EventReset::Manual &&
               Word(events[i]->shared_->generation).load() != started[i];
    };
    // The clock is read only once the wait may have to sleep.
    std::optional<Clock::time_point> deadline;
    std::array<std::uint32_t, FUTEX_WAITV_MAX> seen;
    std::array<futex_waitv, FUTEX_WAITV_MAX> waiters;
    bool vector_wait = true;
    for (;;) {
        for (std::size_t i = 0; i < events.size(); ++i)
            seen[i] = Word(events[i]->shared_->generation).load();
        for (std::size_t i = 0; i < events.size() && !which; ++i) {
            if (events[i]->take_if_set() || set_since_start(i))
                which = i;
        }
        if (which) {
            outcome = WaitResult::Signaled;
            break;
        }
        const auto now = timeout || !vector_wait ? Clock::now() : Clock::time_point{};
        if (timeout && !deadline)
            deadline = now + *timeout;
        if (deadline && now >= *deadline) {
            outcome = WaitResult::TimedOut;
            break;
        }
        long rc;
        if (vector_wait) {
            for (std::size_t i = 0; i < events.size(); ++i) {
                waiters[i] = {};
                waiters[i].val = seen[i];
                waiters[i].uaddr = reinterpret_cast<std::uintptr_t>(&events[i]->shared_->generation);
                waiters[i].flags = FUTEX_32;
            }
            // The steady clock is CLOCK_MONOTONIC: the deadline is already the absolute time.
            const timespec absolute = deadline ? to_timespec(deadline->time_since_epoch()) : timespec{};
            rc = ::syscall(SYS_futex_waitv, waiters.data(), static_cast<unsigned>(events.size()), 0,
                           deadline ? &absolute : nullptr, CLOCK_MONOTONIC);
            if (rc < 0 && errno == ENOSYS) {
                vector_wait = false;
                continue;
            }
        } else {
            // Without a vector wait, sleep on the first word in short slices and look at all.
            auto slice = std::chrono::nanoseconds(kWaitAnyFallbackSlice);
            if (events.size() == 1 && !deadline)
                slice = std::chrono::nanoseconds::max();
            if (deadline)
                slice = std::min(slice, std::chrono::nanoseconds(*deadline - now));
            const timespec relative = to_timespec(slice);
            rc = futex(&events[0]->shared_->generation, FUTEX_WAIT, seen[0],
                       slice == std::chrono::nanoseconds::max() ? nullptr : &relative);
        }
        if (rc < 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
            outcome = WaitResult::Failed;
            break;
        }
        // A set that came and went while we slept (a set followed at once by a reset) still
        // counts for a manual-reset event.
        for (std::size_t i = 0; i < events.size() && !which; ++i) {
            if (set_since_start(i))
                which = i;
        }
        if (which) {
            outcome = WaitResult::Signaled;
            break;
        }
    }
    for (NamedEvent* event : events) {
        Word(event->shared_->waiters).fetch_sub(1);
        // A grant left over by a waiter that stopped waiting goes back to the event.
        if (event->kind() == EventReset::Auto) {
            std::uint32_t grants = Word(event->shared_->grants).load();
            while (grants > Word(event->shared_->waiters).load()) {
                if (Word(event->shared_->grants).compare_exchange_weak(grants, grants - 1)) {
                    Word(event->shared_->signaled).store(1);
                    break;
                }
            }
        }
    }
    if (result != nullptr)
        *result = outcome;
    return which;
}

// In-process side of a named mutex: which thread holds it and how often, since the file lock
// itself knows nothing of threads.
struct NamedMutex::Owner {
    std::mutex lock;
    std::condition_variable released;
    std::thread::id holder;
    unsigned depth = 0;
};

NamedMutex::NamedMutex(UniqueFd file, std::string name)
    : file_(std::move(file)), name_(std::move(name)), owner_(new Owner) {}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : file_(std::move(other.file_)),
      name_(std::move(other.name_)),
      owner_(std::exchange(other.owner_, nullptr)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        delete owner_;
        file_ = std::move(other.file_);
        name_ = std::move(other.name_);
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

NamedMutex::~NamedMutex() {
    delete owner_;
}

std::optional<NamedMutex> NamedMutex::create(std::string_view name, bool* existed) {
    auto opened = open_object(name, kMutexSuffix, true, [](int fd) { return ::ftruncate(fd, 0) == 0; });
    if (!opened)
        return std::nullopt;
    if (existed != nullptr)
        *existed = !opened->created;
    return NamedMutex(std::move(opened->fd), std::string(name));
}

std::optional<NamedMutex> NamedMutex::open(std::string_view name) {
    auto opened = open_object(name, kMutexSuffix, false, [](int) { return false; });
    if (!opened)
        return std::nullopt;
    return NamedMutex(std::move(opened->fd), std::string(name));
}

WaitResult NamedMutex::lock(WaitTime timeout) {
    const auto me = std::this_thread::get_id();
    const auto deadline = deadline_of(timeout);
    {
        std::unique_lock guard(owner_->lock);
        if (owner_->holder == me) {
            ++owner_->depth;
            return WaitResult::Signaled;
        }
        auto free = [&] { return owner_->holder == std::thread::id(); };
        if (deadline) {
            if (!owner_->released.wait_until(guard, *deadline, free))
                return WaitResult::TimedOut;
        } else {
            owner_->released.wait(guard, free);
        }
        owner_->holder = me;  // reserved for this thread while it takes the file lock
    }
    bool taken;
    if (!deadline) {
        taken = lock_byte(file_.get(), kOwnerByte, F_WRLCK, true);
    } else {
        // A file lock has no time limit of its own: try, and look again a little later.
        auto pause = kMutexPollStart;
        for (;;) {
            taken = lock_byte(file_.get(), kOwnerByte, F_WRLCK, false);
            if (taken || (errno != EAGAIN && errno != EACCES) || Clock::now() >= *deadline)
                break;
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, *deadline - Clock::now()));
            pause = std::min(pause * 2, kMutexPollLongest);
        }
    }
    const int saved = errno;
    std::lock_guard guard(owner_->lock);
    if (!taken) {
        owner_->holder = {};
        owner_->released.notify_one();
        errno = saved;
        return (saved == EAGAIN || saved == EACCES) ? WaitResult::TimedOut : WaitResult::Failed;
    }
    owner_->depth = 1;
    return WaitResult::Signaled;
}

void NamedMutex::unlock() {
    std::lock_guard guard(owner_->lock);
    if (owner_->holder != std::this_thread::get_id() || owner_->depth == 0)
        return;
    if (--owner_->depth > 0)
        return;
    lock_byte(file_.get(), kOwnerByte, F_UNLCK, false);
    owner_->holder = {};
    owner_->released.notify_one();
}

}  // namespace korvell::platform
