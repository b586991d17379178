// bundlecheck: asks for a bundle's path and password, and lists its version, its gateways and its
// attached files. It only reads.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "lib/libbundle/autoconfig.h"
#include "lib/libbundle/format.h"

namespace korvell::bundlecheck {

namespace {

constexpr bundle::Version kProgramVersion = {6, 6, 0};
constexpr std::size_t kMaxPathLength = 127;
constexpr std::size_t kMaxPasswordLength = 63;

enum Exit : int { Listed = 0, Refused = 1, Malformed = 2 };

// A line without its end; nullopt when it is longer than `limit` (the rest of it is read too).
std::optional<std::string> read_line(std::size_t limit) {
    std::string line;
    bool too_long = false;
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
        if (line.size() == limit)
            too_long = true;
        else
            line += static_cast<char>(c);
    }
    if (too_long)
        return std::nullopt;
    return line;
}

// Turns echo off while the password is typed on a terminal, and back on after.
class HiddenInput {
  public:
    HiddenInput() {
        if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved_) != 0)
            return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~HiddenInput() {
        if (!active_)
            return;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        std::fputs("\n", stdout);
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

  private:
    termios saved_{};
    bool active_ = false;
};

const char* shown(const std::optional<std::string>& value) {
    return value ? value->c_str() : "";
}

void print_version(const char* label, const bundle::Version& v) {
    std::printf("%s%d.%d.%d\n", label, v[0], v[1], v[2]);
}

// Asks whether to go on with a bundle newer than this program: one character and the rest of its line.
bool accept_newer(const bundle::Version& found) {
    std::printf("You require a newer version of the bundlecheck program.\n");
    print_version("Bundlecheck Program Version: ", kProgramVersion);
    print_version("Bundle Version: ", found);
    std::printf("\nDo you want to check the bundle with this program? Y/N(default):");
    std::fflush(stdout);
    const int answer = std::getchar();
    if (answer != '\n' && answer != EOF)
        for (int c = std::getchar(); c != '\n' && c != EOF; c = std::getchar()) {
        }
    return answer == 'y' || answer == 'Y';
}

int check() {
    std::printf("\nEnter Encrypted file name (Full Path): ");
    std::fflush(stdout);
    const auto path = read_line(kMaxPathLength);
    if (!path || path->empty()) {
        std::printf("Wrong filepath. Exiting...\n");
        return Refused;
    }
    std::printf("Enter passwd(Press <Enter> for default): ");
    std::fflush(stdout);
    std::optional<std::string> password;
    {
        const HiddenInput hidden;
        password = read_line(kMaxPasswordLength);
    }
    bundle::Bundle data;
    if (!password ||
        bundle::open_bundle(*path, password->empty() ? bundle::default_password() : *password, data) != 0) {
        std::printf("Wrong password. Exiting...\n");
        return Refused;
    }
    bundle::Version found{};
    int comparison = 0;
    if (bundle::bundle_get_version(data, kProgramVersion, found, comparison) != 0) {
        std::printf("Bundle corrupted/Incorrect Format. Exiting...\n");
        return Malformed;
    }
    if (comparison >= 0) {
        print_version("Bundle Version: ", found);
        std::printf("\n");
    } else if (!accept_newer(found)) {
        std::printf("Exiting...\n");
        return Refused;
    }
    bundle::GatewayList list;
    if (bundle::bundle_get_gateways(data, list) != 0) {
        std::printf("Eroor while reading data from bundle. Exiting...");
        return Malformed;
    }
    for (const auto& g : list.gateways) {
        std::printf("\n Gateway Address: %s\n", shown(g.server_address));
        std::printf(" Server Phase1Id: %s\n", shown(g.server_phase1));
        std::printf(" Auth Method    : %s\n", shown(g.auth_method));
        std::printf(" Client Phase1Id: %s\n", shown(g.client_phase1));
        std::printf(" Shared Key     : %s\n\n", shown(g.client_key));
    }
    bundle::bundle_free_gateways(list);
    const std::uint32_t attached = bundle::read_header(data)->file_count;
    std::printf("Total attached files: %u\n", attached);
    if (attached == 0)
        return Listed;
    const auto entries = bundle::read_entries(data, attached);
    if (!entries) {
        std::printf("Error while retreiving attached filenames. Exiting...\n");
        return Malformed;
    }
    for (std::size_t i = 1; i < entries->size(); ++i)
        std::printf("\nFilename: %.*s , Filelength: %zu\n", static_cast<int>((*entries)[i].name.size()),
                    (*entries)[i].name.data(), (*entries)[i].data.size());
    return Listed;
}

}  // namespace

}  // namespace korvell::bundlecheck

int main() {
    return korvell::bundlecheck::check();
}
