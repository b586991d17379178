// Stands in for a daemon of a start list: it starts as every daemon does (daemonize), notes in
// a journal when it starts and ends (and when it was given a service manager's notification
// socket), and, named logkeeper, tells the service it is ready.
//
//   lab_stub_daemon [-mgtd]                   run as a daemon
//   lab_stub_daemon --set EVENT               set a named event
//   lab_stub_daemon --is-set EVENT            exit 0 when the event is set, 1 when not, 2 when absent
//   lab_stub_daemon --interfaces [NAME...]    print the interface list, the address list and the
//                                             address of each name
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "lib/libuser/daemon.h"
#include "lib/libuser/iflist.h"
#include "platform/named_event.h"

namespace {

std::string g_name;

void note(std::string_view what) {
    const char* journal = std::getenv("KORVELL_STUB_JOURNAL");
    if (journal == nullptr)
        return;
    const std::string line = g_name + " " + std::to_string(::getpid()) + " " + std::string(what) + "\n";
    const int fd = ::open(journal, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    (void)::write(fd, line.data(), line.size());
    ::close(fd);
}

int event_tool(std::string_view command, const char* name) {
    auto event = korvell::platform::NamedEvent::open(name);
    if (!event)
        return 2;
    if (command == "--set") {
        event->set();
        return 0;
    }
    return event->is_set() ? 0 : 1;
}

std::string dotted(std::uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Prints "entry NAME ADDRESS" for every entry, "address ADDRESS" for every address of the
// address list, "parms ADAPTER ADDRESS MASK" for the driver's interface parameters, and
// "name NAME ADDRESS|none" for each name asked.
int interfaces_tool(int count, char** names) {
    using namespace korvell::user;
    std::vector<iface_entry> entries(1024);
    iface_list list{static_cast<std::uint32_t>(entries.size() * sizeof(iface_entry)), entries.data()};
    if (GetInterfaceList(list) != 0)
        return 1;
    for (std::size_t i = 0; i < list.bytes / sizeof(iface_entry); ++i)
        std::printf("entry %s %s\n", entries[i].name, dotted(entries[i].address).c_str());
    std::vector<std::uint32_t> addresses;
    ifaddrlist(addresses);
    for (const auto address : addresses)
        std::printf("address %s\n", dotted(address).c_str());
    std::vector<if_parms> records;
    get_if_parms(records);
    for (const auto& record : records) {
        for (const auto& pair : record.pairs)
            std::printf("parms %s %s %s\n", record.name.c_str(), dotted(pair.address).c_str(),
                        dotted(pair.mask).c_str());
    }
    for (int i = 0; i < count; ++i) {
        const auto address = ifaddr(names[i]);
        std::printf("name %s %s\n", names[i], address ? dotted(*address).c_str() : "none");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "--interfaces")
        return interfaces_tool(argc - 2, argv + 2);
    if (argc == 3 && (std::string_view(argv[1]) == "--set" || std::string_view(argv[1]) == "--is-set"))
        return event_tool(argv[1], argv[2]);
    const std::string_view path(argv[0]);
    g_name = std::string(path.substr(path.find_last_of('/') + 1));
    korvell::user::initlibuser();
    if (korvell::user::daemonize(0, false, argc, argv) != 0)
        return 1;
    note("started");
    if (std::getenv("NOTIFY_SOCKET") != nullptr)
        note("notify-socket");
    korvell::user::at_process_end([] { note("ended"); });
    if (g_name == "logkeeper") {
        const char* delay = std::getenv("KORVELL_STUB_READY_DELAY_MS");
        std::this_thread::sleep_for(std::chrono::milliseconds(delay ? std::atoi(delay) : 0));
        if (auto ready = korvell::platform::NamedEvent::open(korvell::user::kLogkeeperEventName)) {
            note("ready");
            ready->set();
        }
    }
    for (;;)
        ::pause();
}
