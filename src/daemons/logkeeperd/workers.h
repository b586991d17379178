// Threads of served connections: each runs to its own end; finished ones are collected as new
// ones start, and all are waited for at stop.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace korvell::logkeeper {

class Workers {
  public:
    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { join_all(); }

    // False when no thread could be started: that connection is not served.
    bool spawn(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        reap_locked();
        auto worker = std::make_unique<Worker>();
        auto* done = &worker->done;
        try {
            worker->thread = std::thread([work = std::move(work), done] {
                work();
                *done = true;
            });
        } catch (const std::system_error&) {
            return false;
        }
        workers_.push_back(std::move(worker));
        return true;
    }

    void join_all() {
        std::list<std::unique_ptr<Worker>> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(workers_);
        }
        for (auto& worker : all)
            if (worker->thread.joinable())
                worker->thread.join();
    }

  private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void reap_locked() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex_;
    std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace korvell::logkeeper
