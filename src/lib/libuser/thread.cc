#include "lib/libuser/thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "lib/libuser/runtime_report.h"
#include "messages/catalogue.h"
#include "platform/scheduling.h"

namespace korvell::user {
namespace {

// A thread started by thread_create. The record is in the list before the thread runs, so the
// thread's own thread_exit always finds it.
struct thread_rec {
    thread_rec* next = nullptr;
    thread_rec* previous = nullptr;
    thread_id id = 0;
    pthread_t handle{};
    std::function<void()> start;
    unsigned flags = 0;
    int exit_code = 0;
    bool joining = false;  // a thread_join has taken it
};

// The thread list and its lock: plain storage without destructors, so that threads still
// running while the process ends find them intact.
struct thread_layer {
    pthread_mutex_t list_lock = PTHREAD_MUTEX_INITIALIZER;
    thread_rec* head = nullptr;
    thread_rec* tail = nullptr;
    std::atomic<thread_id> next_id{1};
    std::atomic<thread_start_hook> start_hook{nullptr};
};
constinit thread_layer layer;
thread_local thread_rec* current = nullptr;

void report_thread_failure(msg::Id event, int error) {
    detail::report({.event = event,
                    .reason = msg::reason::NoMemory,
                    .text = {},
                    .system_error = error,
                    .code = msg::reason::Failure,
                    .args = {}});
}

void link(thread_rec* record) {
    record->previous = layer.tail;
    if (layer.tail != nullptr)
        layer.tail->next = record;
    else
        layer.head = record;
    layer.tail = record;
}

void unlink(thread_rec* record) {
    if (record->previous != nullptr)
        record->previous->next = record->next;
    else
        layer.head = record->next;
    if (record->next != nullptr)
        record->next->previous = record->previous;
    else
        layer.tail = record->previous;
    record->next = record->previous = nullptr;
}

thread_rec* find(thread_id id) {
    for (auto* record = layer.head; record != nullptr; record = record->next)
        if (record->id == id)
            return record;
    return nullptr;
}

// Ends the calling thread's record: a joinable one stays for thread_join, another is freed.
void finish(thread_rec* record) {
    pthread_mutex_lock(&layer.list_lock);
    if ((record->flags & kThreadJoinable) == 0) {
        unlink(record);
        pthread_detach(record->handle);
        delete record;
    }
    pthread_mutex_unlock(&layer.list_lock);
}

// Runs when the start routine returns and also while thread_exit unwinds the thread.
struct finisher {
    thread_rec* record;
    ~finisher() {
        current = nullptr;
        finish(record);
    }
};

void* start_routine(void* argument) {
    auto* record = static_cast<thread_rec*>(argument);
    current = record;
    const finisher end{record};
    if (auto hook = layer.start_hook.load())
        hook();
    record->start();
    return nullptr;
}

}  // namespace

void threads_init() {}
void threads_cleanup() {}

thread_id thread_create(std::function<void()> start, unsigned flags) {
    auto* record = new (std::nothrow) thread_rec;
    if (record == nullptr) {
        errno = ENOMEM;
        report_thread_failure(msg::event::ThreadNoMemory, 0);
        return 0;
    }
    record->start = std::move(start);
    record->flags = flags;
    record->id = layer.next_id.fetch_add(1);
    pthread_mutex_lock(&layer.list_lock);
    link(record);
    const int error = pthread_create(&record->handle, nullptr, start_routine, record);
    if (error != 0)
        unlink(record);
    pthread_mutex_unlock(&layer.list_lock);
    if (error != 0) {
        delete record;
        errno = error;
        report_thread_failure(msg::event::ThreadNotCreated, error);
        return 0;
    }
    return record->id;
}

thread_id thread_create(void* (*start)(void*), void* argument, unsigned flags) {
    return thread_create([start, argument] { start(argument); }, flags);
}

void thread_exit(int code) {
    if (current == nullptr) {
        report_thread_failure(msg::event::ThreadExitForeign, -1);
        return;
    }
    current->exit_code = code;
    ::pthread_exit(nullptr);
}

bool thread_join(thread_id id, int* exit_code) {
    pthread_mutex_lock(&layer.list_lock);
    thread_rec* record = id != 0 ? find(id) : nullptr;
    const bool joinable = record != nullptr && (record->flags & kThreadJoinable) != 0 && !record->joining;
    if (joinable)
        record->joining = true;
    pthread_t handle = joinable ? record->handle : pthread_t{};
    pthread_mutex_unlock(&layer.list_lock);
    if (!joinable)
        return false;
    pthread_join(handle, nullptr);
    pthread_mutex_lock(&layer.list_lock);
    if (exit_code != nullptr)
        *exit_code = record->exit_code;
    unlink(record);
    delete record;
    pthread_mutex_unlock(&layer.list_lock);
    return true;
}

int thread_set_priority(int level) {
    // Nice values of the calling thread: normal, above normal, below normal.
    constexpr int kNice[] = {0, -5, 5};
    if (level < 0 || level > 2)
        return -1;
    return thread_set_nice(kNice[level]);
}

int thread_set_nice(int nice) {
    return platform::set_thread_nice(nice) ? 0 : -1;
}

int thread_nice() {
    const auto nice = platform::thread_nice();
    if (!nice)
        return -1;
    errno = 0;
    return *nice;
}

void thread_set_start_hook(thread_start_hook hook) {
    layer.start_hook.store(hook);
}

thread_id thread_self() {
    return current != nullptr ? current->id : 0;
}

}  // namespace korvell::user
