// Test fixture: a pair of network namespaces of this test's own, joined by a veth pair, and the
// means to run a program in either or to move a thread into one. Everything is removed again
// when the fixture ends. Needs root; tests skip without it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace korvell::testing {

// Runs a program by argument vector (no shell) and answers its exit status.
inline int run(const std::vector<std::string>& arguments, bool quiet = true) {
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t child = 0;
    const int failed = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return -1;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool can_make_namespaces() {
    return geteuid() == 0 && run({"ip", "-V"}) == 0;
}

// Two namespaces, "host" (the driver's, adapter eth0 at 10.77.0.1/24) and "peer" (eth0 at
// 10.77.0.2/24).
class NamespacePair {
  public:
    NamespacePair() {
        const auto tag = std::to_string(getpid());
        host = "kvh" + tag;
        peer = "kvp" + tag;
        ok = run({"ip", "netns", "add", host}) == 0 && run({"ip", "netns", "add", peer}) == 0 &&
             run({"ip", "link", "add", "kvx" + tag, "type", "veth", "peer", "name", "kvy" + tag}) == 0 &&
             run({"ip", "link", "set", "kvx" + tag, "netns", host, "name", "eth0"}) == 0 &&
             run({"ip", "link", "set", "kvy" + tag, "netns", peer, "name", "eth0"}) == 0 &&
             in(host, {"ip", "addr", "add", "10.77.0.1/24", "dev", "eth0"}) == 0 &&
             in(peer, {"ip", "addr", "add", "10.77.0.2/24", "dev", "eth0"}) == 0 &&
             in(host, {"ip", "link", "set", "lo", "up"}) == 0 &&
             in(host, {"ip", "link", "set", "eth0", "up"}) == 0 &&
             in(peer, {"ip", "link", "set", "lo", "up"}) == 0 &&
             in(peer, {"ip", "link", "set", "eth0", "up"}) == 0;
    }
    ~NamespacePair() {
        if (saved_ >= 0) {
            setns(saved_, CLONE_NEWNET);
            close(saved_);
        }
        run({"ip", "netns", "del", host});
        run({"ip", "netns", "del", peer});
    }
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    static int in(const std::string& name, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"ip", "netns", "exec", name});
        return run(arguments);
    }

    // Moves the calling thread (the test's) into a namespace; the fixture moves it back.
    bool enter(const std::string& name) {
        if (saved_ < 0)
            saved_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (target < 0)
            return false;
        const bool entered = setns(target, CLONE_NEWNET) == 0;
        close(target);
        return entered;
    }

    std::string host, peer;
    bool ok = false;

  private:
    int saved_ = -1;
};

}  // namespace korvell::testing
