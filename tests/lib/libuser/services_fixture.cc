#include "services_fixture.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "lib/libuser/clock.h"

namespace korvell::user::services_test {
namespace {

std::atomic<std::time_t> g_now{1'700'000'000};
std::filesystem::path g_install;

std::time_t fake_time(std::time_t* out) {
    const std::time_t value = g_now.load();
    if (out != nullptr)
        *out = value;
    return value;
}

int fake_gettimeofday(timeval* tv, const void*) {
    tv->tv_sec = g_now.load();
    tv->tv_usec = 0;
    return 0;
}

// Before any test: the library's paths are fixed at their first use, so they must be ours.
class Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        char pattern[] = "/tmp/korvell-services-XXXXXX";
        g_install = ::mkdtemp(pattern);
        ::setenv("VURIROZOD", g_install.c_str(), 1);
        std::ofstream(g_install / "config.cf") << "# empty\n";
        clock_set_slots({fake_time, fake_gettimeofday});
    }
    void TearDown() override { std::filesystem::remove_all(g_install); }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

const std::filesystem::path& install_directory() {
    return g_install;
}
void set_now(std::time_t value) {
    g_now = value;
}
void advance(std::time_t seconds) {
    g_now += seconds;
}
std::time_t now() {
    return g_now.load();
}

}  // namespace korvell::user::services_test
