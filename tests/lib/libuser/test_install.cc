#include "test_install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "lib/libuser/clock.h"

namespace korvell::user::test {
namespace {

std::atomic<std::time_t> fake_now{1'000'000};
std::mutex report_lock;

std::time_t fake_time(std::time_t* out) {
    const std::time_t now = fake_now.load();
    if (out != nullptr)
        *out = now;
    return now;
}

int fake_gettimeofday(timeval* tv, const void* /*zone*/) {
    tv->tv_sec = fake_now.load();
    tv->tv_usec = 0;
    return 0;
}

void take_report(const detail::runtime_report& what) {
    std::scoped_lock hold(report_lock);
    reports().reports.push_back(what);
}

// Installed before any test runs, so that the first path that the library builds is ours.
class install_environment : public ::testing::Environment {
  public:
    void SetUp() override {
        install_root();
        clock_set_slots({fake_time, fake_gettimeofday});
        detail::set_report_sink(take_report);
    }
};

[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new install_environment);

}  // namespace

const std::string& install_root() {
    static const std::string* root = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvell-user-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        ::setenv("VURIROZOD", pattern.c_str(), 1);
        return new std::string(pattern);
    }();
    return *root;
}

std::string in_install(const std::string& name) {
    return install_root() + "/" + name;
}

void write_file(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void remove_file(const std::string& path) {
    std::filesystem::remove(path);
}

void set_time(std::time_t seconds) {
    fake_now.store(seconds);
}
void advance_time(std::time_t seconds) {
    fake_now.fetch_add(seconds);
}

int report_log::count(msg::Id event) const {
    std::scoped_lock hold(report_lock);
    int n = 0;
    for (const auto& what : reports)
        n += what.event.value == event.value ? 1 : 0;
    return n;
}

report_log& reports() {
    static auto* log = new report_log;
    return *log;
}

}  // namespace korvell::user::test
