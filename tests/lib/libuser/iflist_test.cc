#include "lib/libuser/iflist.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <string_view>

#include "platform/socket.h"

namespace korvell::user {
namespace {

std::string_view name_of(const iface_entry& entry) {
    return std::string_view(entry.name, ::strnlen(entry.name, kIfaceNameSize));
}

TEST(InterfaceList, EndsWithTheLoopbackEntryAlsoWhenItIsFull) {
    iface_entry entries[kStackListEntries];
    iface_list list{sizeof entries, entries};
    ASSERT_GE(nt_get_adapters(list), -1);
    const std::size_t count = list.bytes / sizeof(iface_entry);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(name_of(entries[count - 1]), kLoopbackEntryName);
    EXPECT_EQ(entries[count - 1].address, htonl(kLoopbackAddressHost));

    // Room for one entry: the adapters give way, "lo0" stays.
    iface_entry one[1];
    iface_list small{sizeof one, one};
    nt_get_adapters(small);
    ASSERT_EQ(small.bytes, sizeof(iface_entry));
    EXPECT_EQ(name_of(one[0]), kLoopbackEntryName);
}

TEST(InterfaceList, FindsAnAddressByTheWholeNameInAnyCase) {
    EXPECT_EQ(ifaddr("lo0"), htonl(kLoopbackAddressHost));
    EXPECT_EQ(ifaddr("LO0"), htonl(kLoopbackAddressHost));
    // "lo" is only a part of "lo0": no entry of that name.
    errno = 0;
    EXPECT_EQ(ifaddr("lo"), std::nullopt);
    EXPECT_EQ(errno, EINVAL);
}

TEST(InterfaceList, LeavesLoopbackOutOfTheDriverParameters) {
    std::vector<if_parms> records;
    ASSERT_GE(get_if_parms(records), 0);
    for (const auto& record : records) {
        EXPECT_FALSE(record.pairs.empty());
        EXPECT_LE(record.name.size(), 15u);
        for (const auto& pair : record.pairs)
            EXPECT_NE(pair.address, htonl(kLoopbackAddressHost));
    }
}

TEST(LocalAddresses, KnowsLoopbackAndLocalhostAsThisMachine) {
    const std::uint32_t loopback = htonl(kLoopbackAddressHost);
    const std::uint32_t foreign = htonl(0xC6336401);  // 198.51.100.1
    EXPECT_EQ(is_local_address(&loopback), 1);
    EXPECT_EQ(is_local_address(&foreign), 0);
    EXPECT_EQ(is_this_host("LocalHost", false), 1);
    EXPECT_EQ(is_this_host("127.0.0.1", true), 1);
    EXPECT_EQ(is_this_host("198.51.100.1", false), 0);
    EXPECT_EQ(is_this_host("198.51.100.1", false), 0);  // the remembered answer
}

}  // namespace
}  // namespace korvell::user

namespace korvell::user {
namespace {

TEST(LocalAddresses, TakesALoopbackPeerAndALocalSocketPeerAsLocal) {
    auto listener = platform::tcp_listen({htonl(kLoopbackAddressHost), 0}, 1);
    ASSERT_TRUE(listener);
    const auto local = platform::local_endpoint(listener.get());
    ASSERT_TRUE(local);
    auto client = platform::tcp_connect(*local);
    ASSERT_TRUE(client);
    auto accepted = platform::accept_connection(listener.get());
    ASSERT_TRUE(accepted);
    EXPECT_EQ(peer_is_local(accepted.get()), 1);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    platform::UniqueFd a(pair[0]), b(pair[1]);
    EXPECT_EQ(peer_is_local(a.get()), 1);
}

}  // namespace
}  // namespace korvell::user
