// tervcert: sets up the kit's certificate profile from the console. It logs in to the profile,
// switches to a user's own profile or back to the default one, shows the user's and the CA's
// certificate, and converts the earlier release's kit configuration.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "kits/certutil/certutil.h"
#include "lib/libuser/daemon.h"
#include "platform/console.h"

namespace {

using namespace korvell;
using certutil::CertInfo;

constexpr std::string_view kConvertCommand = "convert_v60_to_v65";
constexpr std::size_t kAnswerMax = certutil::kPathSize;
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

// Every message: a newline, then the text.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    std::fputc('\n', stdout);
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

using Password = certutil::SecretText;

// The end of input ends the program: nothing more can be asked.
struct EndOfInput {};

// The password goes straight into its holder; the line it came in is wiped.
void ask_password(std::string_view prompt, Password& out) {
    auto line = platform::getpass(prompt);
    if (!line)
        throw EndOfInput{};
    out.text.assign(*line);
    std::fill(line->begin(), line->end(), '\0');
}

// A value, asked again while empty unless there is a default.
std::string ask_value(const char* prompt, const char* fallback) {
    for (;;) {
        std::string shown = prompt;
        if (fallback != nullptr)
            shown += std::string(" [default=") + fallback + "]";
        std::printf("\n%-60s :", shown.c_str());
        std::fflush(stdout);
        auto line = platform::read_bounded_line(stdin, kAnswerMax);
        if (!line)
            throw EndOfInput{};
        if (!line->empty())
            return *line;
        if (fallback != nullptr)
            return fallback;
    }
}

void print_cert(const CertInfo& info) {
    struct Field {
        const char* label;
        const char* text;
    };
    const Field head[] = {
        {"Version", info.version},
        {"Issuer_dn", info.issuer_dn},
        {"Subject_dn", info.subject_dn},
        {"Subject_cn", info.subject_cn},
        {"Subject_email", info.subject_email},
        {"Not_valid_before", info.not_valid_before},
        {"Not_valid_after", info.not_valid_after},
        {"Distr_point", info.distr_point},
        {"Sign_algorithm", info.sign_algorithm},
    };
    for (const Field& field : head)
        say(" %-20s = %s", field.label, field.text);
    say(" %-20s = %d", "Num_alt_names", static_cast<int>(info.num_alt_names));
    say(" %-20s = %s", "Altnames_list", info.altnames_list);
    say(" %-20s = %d", "Num_OIDs", static_cast<int>(info.num_OIDs));
    say(" %-20s = %s", "OIDs_list", info.OIDs_list);
    say(" %-20s = %s", "Serial_number", info.serial_number);
    say(" %-20s = %s", "Fingerprint", info.fingerprint);
}

// The failure texts differ only in their last word.
void reset_to_defaults(const char* last_word) {
    say("Resetting to entrust defaults...");
    if (certutil::util_reset_entrust_default() != 0)
        say("Failed to configure Entrust to %s. Error: %s", last_word, certutil::util_get_error());
}

// Logs in once: to the default profile without asking, else with the user's password. A failed
// login falls back to the default profile; when that login fails too, there is nothing to show.
bool log_in() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        Password password;
        if (!certutil::util_is_default_entrust())
            ask_password("Enter password for encrypting your private key :", password);
        if (certutil::util_relogin_entrust(password.text.c_str()) == 0)
            return true;
        say("%s", certutil::util_get_error());
        if (attempt == 0)
            reset_to_defaults("defaults");
    }
    return false;
}

void configure() {
    const std::string profile = ask_value("Enter entrust profile file (ex auser.epf)", nullptr);
    Password password;
    ask_password("Enter password for encrypting your private key               :", password);
    if (certutil::util_configure_entrust(password.text.c_str(), profile.c_str()) == 0)
        return;
    say("%s", certutil::util_get_error());
    say("Failed to configure Entrust");
    reset_to_defaults("default");
}

void show(bool own) {
    CertInfo info;
    const int result =
        own ? certutil::util_get_my_certificate(&info) : certutil::util_get_ca_certificate(&info);
    if (result != 0) {
        say(own ? "Failed to Extract my certificate. Error: %s"
                : "Failed to extract my CA certificate. Error: %s",
            certutil::util_get_error());
        return;
    }
    say(own ? "My Certificate contains:" : "My CA Certificate contains:");
    print_cert(info);
}

// The choice typed, as the number conversion reads it; nothing for an answer that is no number.
std::optional<int> parse_choice(const std::string& line) {
    int value = 0;
    if (std::sscanf(line.c_str(), "%d", &value) != 1)
        return std::nullopt;
    return value;
}

int menu() {
    if (!log_in())
        return kExitFailed;
    for (;;) {
        std::fputs(
            "\n\n+---------------------------------------------------+\n1. Configure Entrust\n"
            "2. Configure Entrust with default settings\n3. Display content of user certificate\n"
            "4. Display content of user's CA certificate\n0. Exit\n\nPlease enter choice: ",
            stdout);
        std::fflush(stdout);
        auto line = platform::read_bounded_line(stdin, kAnswerMax);
        if (!line)
            return kExitOk;
        std::fputc('\n', stdout);
        const auto choice = parse_choice(*line);
        if (!choice)
            continue;
        switch (*choice) {
            case 0:
                return kExitOk;
            case 1:
                configure();
                break;
            case 2:
                if (certutil::util_reset_entrust_default() != 0)
                    say("Failed to configure Entrust to default. Error: %s", certutil::util_get_error());
                break;
            case 3:
                show(true);
                break;
            case 4:
                show(false);
                break;
            default:
                say("Invalid choice %d !!!!", *choice);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    user::initlibuser();
    if (argc > 1) {
        if (std::string_view(argv[1]) != kConvertCommand) {
            say("Unknown command '%s'", argv[1]);
            return kExitFailed;
        }
        if (certutil::util_convert_entrust_config() != 0) {
            say("Failed convert V6.0 to V6.5 entrust configuration. Error: %s", certutil::util_get_error());
            return kExitFailed;
        }
        return kExitOk;
    }
    try {
        return menu();
    } catch (const EndOfInput&) {
        say("End of input.");
        return kExitFailed;
    }
}
