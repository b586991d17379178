// Runs bundlecheck on bundles made with the library, through a pipe and through a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/libbundle/autoconfig.h"
#include "lib/libbundle/format.h"

namespace korvell::bundle {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = KORVELL_STAGE_DIR "/bundlecheck";
constexpr const char* kDefaultPassword = "pLUm#_hOrseWinD%toWn";

const fs::path& install() {
    static const fs::path directory = [] {
        auto path = fs::temp_directory_path() / ("korvell-bundlecheck-test-" + std::to_string(::getpid()));
        fs::create_directories(path);
        std::ofstream(path / "config.cf") << "bundle.default_password=" << kDefaultPassword << "\n";
        return path;
    }();
    return directory;
}

struct Outcome {
    int exit_code;
    std::string output;
};

[[noreturn]] void exec_program() {
    ::setenv("VURIROZOD", install().c_str(), 1);
    ::execl(kProgram, kProgram, static_cast<char*>(nullptr));
    ::_exit(127);
}

int wait_for(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads until the output holds `until` or, without it, until the child closes its end (or the
// terminal hangs up).
std::string drain(int fd, std::string_view until = {}) {
    std::string output;
    char chunk[512];
    while (until.empty() || output.find(until) == std::string::npos) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 10000) <= 0)
            break;
        const auto got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0)
            break;
        output.append(chunk, static_cast<std::size_t>(got));
    }
    return output;
}

Outcome run_with_input(const std::string& input) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(in[1]);
        ::close(out[0]);
        exec_program();
    }
    ::close(in[0]);
    ::close(out[1]);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    const std::string output = drain(out[0]);
    ::close(out[0]);
    return {wait_for(child), output};
}

std::string write_made(const std::string& name, const Bundle& plain, std::string_view password) {
    Bundle bundle = plain;
    EXPECT_EQ(encrypt(bundle, password, kModePlain, kCipherTripleDes), 0);
    const auto path = (install() / name).string();
    EXPECT_EQ(write_bundle(path, bundle), 0);
    return path;
}

const GatewayLine kGateways[] = {
    {"192.0.2.1", "gw.example", "KEY", "client@example", "my key"},
    {"198.51.100.7", "gw2", "CERT", "me", ""},
};

std::string standard_bundle(std::string_view password, Version version = kWriterVersion) {
    const std::vector<Entry> files = {{"ca.pem", {'a', 'b', 'c'}}, {"notes.txt", {}}};
    return write_made("standard.rm7", layout_bundle(autoconfig_text(version, kGateways), files), password);
}

TEST(Bundlecheck, ListsABundleOpenedWithTheDefaultPassword) {
    const Outcome run = run_with_input(standard_bundle(kDefaultPassword) + "\n\n");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output,
              "\nEnter Encrypted file name (Full Path): Enter passwd(Press <Enter> for default): "
              "Bundle Version: 6.6.0\n\n"
              "\n Gateway Address: 192.0.2.1\n Server Phase1Id: gw.example\n Auth Method    : KEY\n"
              " Client Phase1Id: client@example\n Shared Key     : my key\n\n"
              "\n Gateway Address: 198.51.100.7\n Server Phase1Id: gw2\n Auth Method    : CERT\n"
              " Client Phase1Id: me\n Shared Key     : \n\n"
              "Total attached files: 2\n"
              "\nFilename: ca.pem , Filelength: 3\n"
              "\nFilename: notes.txt , Filelength: 0\n");
}

TEST(Bundlecheck, EndsWithTheCodeOfEachFailure) {
    const auto autoconfig = [](std::string text) {
        text += '\0';
        return text;
    };
    const std::string plain_path = write_made(
        "no-files.rm7",
        layout_bundle(autoconfig("VERSION 6.6.0 ") + autoconfig("GATEWAY SERVER_IP_ADDR 10.1.1.1"), {}),
        "pw");
    Bundle counted = layout_bundle(autoconfig("VERSION 6.6.0 "), std::vector<Entry>{{"one", {}}});
    counted[offsetof(Header, file_count)] = 3;
    const std::string counted_path = write_made("counted.rm7", counted, "pw");
    const std::string bad_version =
        write_made("bad-version.rm7", layout_bundle(autoconfig("VERSION 6.6"), {}), "pw");
    const std::string bad_line = write_made(
        "bad-line.rm7", layout_bundle(autoconfig("VERSION 6.6.0 ") + autoconfig("USER x"), {}), "pw");
    const std::string newer = standard_bundle(kDefaultPassword, {6, 6, 1});

    const struct {
        const char* what;
        std::string input;
        int code;
        std::string tail;
    } cases[] = {
        {"no path", "\n", 1, "Wrong filepath. Exiting...\n"},
        {"a path too long", std::string(128, 'p') + "\n", 1, "Wrong filepath. Exiting...\n"},
        {"a missing file", (install() / "missing.rm7").string() + "\n\n", 1, "Wrong password. Exiting...\n"},
        {"a wrong password", plain_path + "\nPW\n", 1, "Wrong password. Exiting...\n"},
        {"a password too long", plain_path + "\n" + std::string(64, 'p') + "\n", 1,
         "Wrong password. Exiting...\n"},
        {"no attached files", plain_path + "\npw\n", 0, " Shared Key     : \n\nTotal attached files: 0\n"},
        {"a newer bundle declined", newer + "\n\n\n", 1,
         "Bundle Version: 6.6.1\n\nDo you want to check the bundle with this program? "
         "Y/N(default):Exiting...\n"},
        {"a newer bundle accepted", newer + "\n\nyes\n", 0, "\nFilename: notes.txt , Filelength: 0\n"},
        {"a bad version line", bad_version + "\npw\n", 2, "Bundle corrupted/Incorrect Format. Exiting...\n"},
        {"a bad gateway line", bad_line + "\npw\n", 2, "Eroor while reading data from bundle. Exiting..."},
        {"a file count past the entries", counted_path + "\npw\n", 2,
         "Total attached files: 3\nError while retreiving attached filenames. Exiting...\n"},
    };
    for (const auto& c : cases) {
        const Outcome run = run_with_input(c.input);
        EXPECT_EQ(run.exit_code, c.code) << c.what << ": " << run.output;
        EXPECT_TRUE(run.output.ends_with(c.tail)) << c.what << ": " << run.output;
    }
}

TEST(Bundlecheck, DoesNotEchoThePasswordOnATerminal) {
    const std::string path = standard_bundle("terminal secret");
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0)
        exec_program();
    const auto type = [&](const std::string& line) {
        ASSERT_EQ(::write(terminal, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    };
    drain(terminal, "(Full Path): ");
    type(path + "\n");
    drain(terminal, "for default): ");
    type("terminal secret\n");
    const std::string rest =
        drain(terminal);  // to the end: the terminal reports an error once the program has ended
    const int code = wait_for(child);
    ::close(terminal);
    EXPECT_EQ(code, 0) << rest;
    EXPECT_EQ(rest.find("terminal secret"), std::string::npos) << rest;
    EXPECT_NE(rest.find("Bundle Version: 6.6.0"), std::string::npos) << rest;
}

}  // namespace
}  // namespace korvell::bundle
