#include "lib/libvpn/keystore.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/peer_owner.h"

namespace korvell::vpn {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(KeystoreCipher, MeetsTheVectorWorkedOutByHand) {
    const DesKey master = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    std::array<std::uint8_t, kKeystoreBlobMax> blob{};
    const int length = keystore_seal(master, blob, bytes("0x000102030405060708090a0b0c0d0e0f"));
    ASSERT_EQ(length, 41);
    EXPECT_EQ(binkey_to_hex(std::span(blob).first(41)),
              "731FC56E3ECA643A454502775154CE53C0634ACF7A987C69CD089461AC2BBF41492EA18828466A2300");
    std::array<std::uint8_t, kKeystoreBlobMax> plain{};
    ASSERT_EQ(keystore_open(master, plain, std::span(blob).first(41)), 34);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + 34), "0x000102030405060708090a0b0c0d0e0f");
}

TEST(KeystoreCipher, PadsToBlocksWithATrailerAndRefusesBadBlobs) {
    const DesKey master = {1, 2, 3, 4, 5, 6, 7, 8};
    std::array<std::uint8_t, 300> blob{};
    std::array<std::uint8_t, 300> plain{};
    struct Case {
        std::size_t plain;
        int blob;
        std::uint8_t trailer;
    };
    for (const auto c : {Case{8, 9, 1}, Case{5, 9, 0}, Case{0, 1, 1}, Case{249, 257, 0}, Case{256, 257, 1}}) {
        SCOPED_TRACE(c.plain);
        const std::vector<std::uint8_t> data(c.plain, 0x42);
        ASSERT_EQ(keystore_seal(master, blob, data), c.blob);
        EXPECT_EQ(blob[std::size_t(c.blob) - 1], c.trailer);
        EXPECT_EQ(keystore_open(master, plain, std::span(blob).first(std::size_t(c.blob))), int(c.plain));
    }
    EXPECT_EQ(keystore_seal(master, blob, std::vector<std::uint8_t>(257)), -1);
    EXPECT_EQ(keystore_open(master, plain, std::span(blob).first(10)), -1);  // remainder 2

    // Eight bytes ending in 9 sealed whole, then offered without their trailer: 9 is no pad count.
    std::vector<std::uint8_t> nine(8, 9);
    ASSERT_EQ(keystore_seal(master, blob, nine), 9);
    EXPECT_EQ(keystore_open(master, plain, std::span(blob).first(8)), -1);
}

TEST(KeyTexts, ReadWithAnOptionalPrefixUpToTheFirstNonDigit) {
    std::array<std::uint8_t, 4> out{};
    EXPECT_EQ(binkey_from_hex(out, "0x00ff"), 2u);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(binkey_from_hex(out, "00fg"), 1u);
    EXPECT_EQ(binkey_from_hex(out, "0X0102030405"), 4u);  // output full
    const std::uint8_t raw[] = {0xAB, 0x01};
    EXPECT_EQ(binkey_to_hex(raw), "AB01");
}

TEST(KeyTexts, PasswordsMakeDesKeysWithOddParity) {
    DesKey short_key{}, long_key{}, other{};
    string2key("secret", short_key);
    string2key("a much longer secret", long_key);
    string2key("a much longer secreT", other);
    EXPECT_NE(long_key, other);
    for (const auto& key : {short_key, long_key})
        for (const auto b : key)
            EXPECT_EQ(__builtin_popcount(b) % 2, 1);
}

class Keystore : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() / ("keystore-test-" + std::to_string(::getpid()));
        fs::create_directories(directory_);
        keystore_cleanup();
        keystore_state().path = (directory_ / "keystore.cf").string();
    }
    void TearDown() override {
        keystore_cleanup();
        keystore_state().path.clear();
        fs::remove_all(directory_);
    }
    std::string path() const { return keystore_state().path; }
    std::string contents() const {
        std::ifstream in(path());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write(const std::string& text) {
        std::ofstream(path()) << text;
        keystore_cleanup();  // a new file time within the same tick must still be seen
    }
    fs::path directory_;
};

TEST_F(Keystore, EncryptingCreatesTheStoreOnceAndALaterProcessReadsIt) {
    std::array<std::uint8_t, kKeystoreBlobMax> blob{}, plain{};
    const int length = keystore_encrypt(blob, bytes("tunnel key"));
    ASSERT_EQ(length, 17);
    const auto store = contents();
    EXPECT_NE(store.find("rk="), std::string::npos);
    EXPECT_NE(store.find("rkh="), std::string::npos);
    EXPECT_EQ(store.find("rk_krk="), std::string::npos);
    keystore_cleanup();  // as a fresh process would
    ASSERT_EQ(keystore_decrypt(plain, std::span(blob).first(17)), 10);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + 10), "tunnel key");
    EXPECT_EQ(contents(), store);
}

TEST_F(Keystore, ADamagedCheckValueOrStoreIsReportedAndNeverReplaced) {
    ASSERT_EQ(keystore_create({}), 0);
    auto store = contents();
    const auto at = store.find("rkh=") + 4;
    store[at] = store[at] == '0' ? '1' : '0';
    write(store);
    EXPECT_EQ(keystore_load({}), kKeystoreBadCheck);

    write("rk=nonsense\n");
    EXPECT_EQ(keystore_load({}), kKeystoreUnreadable);
    std::array<std::uint8_t, 16> blob{};
    EXPECT_EQ(keystore_encrypt(blob, bytes("x")), -1);
    EXPECT_EQ(keystore_create({}), kKeystoreUnreadable);
    EXPECT_EQ(contents(), "rk=nonsense\n");
}

TEST_F(Keystore, APasswordIsCheckedEvenOnceTheKeyIsLoaded) {
    ASSERT_EQ(keystore_create("open sesame"), 0);
    EXPECT_EQ(keystore_load({}), kKeystoreLoaded);
    EXPECT_EQ(keystore_load("open sesame"), kKeystoreLoaded);
    EXPECT_EQ(keystore_load("wrong"), kKeystoreBadCheck);
    keystore_cleanup();
    EXPECT_EQ(keystore_load("wrong"), kKeystoreBadCheck);
    EXPECT_EQ(keystore_load("open sesame"), kKeystoreLoaded);

    keystore_cleanup();
    fs::remove(path());
    ASSERT_EQ(keystore_create({}), 0);
    EXPECT_EQ(keystore_load("open sesame"), kKeystoreUnreadable);  // no rk_krk entry
}

TEST_F(Keystore, TheServiceMakesAnAbsentStoreForTheGroupAndLeavesOneThatExists) {
    const mode_t old_mask = ::umask(077);  // the mode must not depend on the caller's mask
    ASSERT_EQ(keystore_create_if_absent(), KeystoreMade::Created);
    ::umask(old_mask);
    struct stat status {};
    ASSERT_EQ(::stat(path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    const auto group = platform::group_id("korvell");
    if (::geteuid() == 0 && group) {
        EXPECT_EQ(status.st_gid, *group);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()),
              1);  // no temporary left
    keystore_cleanup();
    std::array<std::uint8_t, kKeystoreBlobMax> blob{};
    EXPECT_EQ(keystore_encrypt(blob, bytes("x")), 9);  // a store the others can read

    write("rk=nonsense\n");  // even a damaged store is never replaced
    EXPECT_EQ(keystore_create_if_absent(), KeystoreMade::Existed);
    EXPECT_EQ(contents(), "rk=nonsense\n");

    keystore_state().path = (directory_ / "missing" / "keystore.cf").string();
    EXPECT_EQ(keystore_create_if_absent(), KeystoreMade::Failed);
}

TEST_F(Keystore, ProcessesThatCreateTheStoreAtOnceAllSealWithTheKeyItHolds) {
    // Each child seals its own text, creating the store if none is there yet; every blob must
    // then open with the store that remains.
    constexpr int kChildren = 8;
    std::vector<int> readers;
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        int pipe_ends[2];
        ASSERT_EQ(::pipe(pipe_ends), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_ends[0]);
            std::array<std::uint8_t, kKeystoreBlobMax> blob{};
            const int length = keystore_encrypt(blob, bytes("text " + std::to_string(i)));
            if (length > 0 && ::write(pipe_ends[1], blob.data(), std::size_t(length)) == length)
                ::_exit(0);
            ::_exit(1);
        }
        ::close(pipe_ends[1]);
        readers.push_back(pipe_ends[0]);
        children.push_back(child);
    }
    for (int i = 0; i < kChildren; ++i) {
        int status = 0;
        ASSERT_EQ(::waitpid(children[std::size_t(i)], &status, 0), children[std::size_t(i)]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i;
        std::array<std::uint8_t, kKeystoreBlobMax> blob{};
        const ssize_t length = ::read(readers[std::size_t(i)], blob.data(), blob.size());
        ::close(readers[std::size_t(i)]);
        ASSERT_GT(length, 0);
        keystore_cleanup();
        std::array<std::uint8_t, kKeystoreBlobMax> plain{};
        const int opened = keystore_decrypt(plain, std::span(blob).first(std::size_t(length)));
        const std::string expected = "text " + std::to_string(i);
        ASSERT_EQ(opened, int(expected.size())) << "child " << i;
        EXPECT_EQ(std::string(plain.begin(), plain.begin() + opened), expected);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace korvell::vpn
