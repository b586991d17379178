#include "mobile/vpnconsole/core/bundle_import.h"

#include <ctime>

#include "lib/libbundle/autoconfig.h"
#include "lib/libbundle/format.h"
#include "mobile/vpnconsole/core/fields.h"
#include "mobile/vpnconsole/core/records.h"
#include "mobile/vpnconsole/core/strings.h"
#include "mobile/vpnconsole/core/user_file.h"

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;
namespace event = msg::event;
namespace fs = std::filesystem;

constexpr const char* kExtension = ".rm7";
constexpr int kExtractFiles = 1;  // the flag that has the attached files written
constexpr bundle::Version kProgramVersion = bundle::kWriterVersion;

// A gateway that leaves its client ID to the user.
bool asks_for_client_id(const std::string& id) {
    return id == "default-ikeuser" || id == "<ANY>";
}

std::optional<VantaIkePolicy> strong_policy(Api& api) {
    const auto policies = list_ike_policies(api);
    const VantaIkePolicy* strong = find_policy(policies, gui_text(Str::StrongPolicy).toStdString());
    return strong != nullptr ? std::optional(*strong) : std::nullopt;
}

VantaSecurityGateway record_of(const bundle::Gateway& line, const std::optional<VantaIkePolicy>& strong,
                               const BundleQuestions& ask) {
    VantaSecurityGateway g;
    set_field_text(g.address, line.server_address.value_or(""));
    set_field_text(g.remotePhase1Id, line.server_phase1.value_or(""));
    std::string client = line.client_phase1.value_or("");
    if (asks_for_client_id(client)) {
        client = ask.client_id ? ask.client_id().toStdString() : std::string();
        if (client.empty())
            client = "default-ikeuser-" + std::to_string(static_cast<long>(std::time(nullptr)));
    }
    set_field_text(g.localPhase1Id, client);
    if (line.client_key)
        set_field_text(g.sharedKey, *line.client_key);
    g.type = vantaapi::kGatewayOwnLine;
    g.useCertificate = line.auth_method.value_or("") == "KEY" ? 0 : 1;
    g.saveCredentials = 0;
    if (strong)
        g.ike = *strong;
    return g;
}

// Adds one gateway; an existing one is replaced only by a record the library accepts.
unsigned add_gateway(Api& api, EventLog& log, VantaSecurityGateway& g) {
    const QString address = field_qstring(g.address);
    unsigned result = api.AddSecurityGateway(&g);
    if (result == rc::GatewayDefined) {
        const unsigned valid = api.ValidateSecurityGateway(&g);
        VantaSecurityGateway old = g;
        if (valid != rc::Success) {
            result = valid;
        } else if (const unsigned removed = api.RemoveSecurityGateway(&old); removed == rc::Success) {
            log.log_text(event::ConsoleBundleGatewayReplaced, address);
            result = api.AddSecurityGateway(&g);
        } else {
            log.log_text(event::ConsoleBundleReplaceFailed, address);
            result = removed;
        }
    }
    switch (result) {
        case rc::Success:
            break;
        case rc::GatewayDefined:
            log.log_text(event::ConsoleBundleGatewayDefined, address);
            break;
        case rc::IsakmpFailed:
            log.log_text(event::ConsoleBundleDaemonFailed, address);
            break;
        case rc::BadPhase1Id:
            log.log_text(event::ConsoleBundleBadPhase1Id, address);
            break;
        case rc::KeyTooShort:
            log.log_text(event::ConsoleBundleKeyTooShort, address);
            break;
        default:
            log.log_text2(event::ConsoleBundleGatewayFailed, address, QString::fromUtf8(api.Text(result)));
            break;
    }
    return result;
}

}  // namespace

std::vector<std::string> waiting_bundles(const fs::path& install_dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(install_dir, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file(error) && !entry.is_symlink(error) && safe_file_name(name) &&
            entry.path().extension() == kExtension)
            names.push_back(name);
    }
    return names;
}

int import_bundle(Api& api, EventLog& log, const fs::path& install_dir, const std::string& file,
                  const std::string& default_password, const BundleQuestions& ask) {
    const QString shown = QString::fromStdString(file);
    log.log_text(event::ConsoleBundleFound, shown);
    if (!safe_file_name(file))
        return 1;
    if (!ask.load || !ask.load(shown)) {
        log.log_text(event::ConsoleBundleDeclined, shown);
        return 1;
    }
    std::error_code error;
    fs::create_directory(install_dir / "oldpolicies", error);
    fs::create_directory(install_dir / "DOWNLOADED", error);
    const fs::path path = install_dir / file;

    bundle::Bundle data;
    bool again = false;
    std::string password = default_password;
    while (bundle::open_bundle(path.string(), password, data) != 0) {
        const auto typed = ask.password ? ask.password(again) : std::nullopt;
        if (!typed) {
            log.log(event::ConsoleBundlePasswordCancelled);
            return 1;
        }
        password = typed->toStdString();
        again = true;
    }
    bundle::Version found{};
    int comparison = 0;
    if (bundle::bundle_get_version(data, kProgramVersion, found, comparison) == 0)
        log.log_ints(event::ConsoleBundleVersion, {found[0], found[1], found[2], 0});
    bundle::GatewayList list;
    if (const int read = bundle::bundle_get_gateways(data, list); read != 0) {
        log.log_text(event::ConsoleBundleGatewaysUnreadable,
                     QString::fromUtf8(api.Text(rc::CorruptDatabase)));
        bundle::bundle_free_gateways(list);
        return 1;
    }
    const auto strong = strong_policy(api);
    int outcome = 0;
    QString certificate_gateway;
    for (const auto& line : list.gateways) {
        VantaSecurityGateway g = record_of(line, strong, ask);
        log.log_text(event::ConsoleBundleGateway, field_qstring(g.address));
        if (add_gateway(api, log, g) != rc::Success)
            outcome = 1;
        if (g.useCertificate != 0)
            certificate_gateway = field_qstring(g.address);
    }
    bundle::bundle_free_gateways(list);
    if (!certificate_gateway.isEmpty() && ask.notice)
        ask.notice(log.log_text2(event::ConsoleBundleCertificateNote, certificate_gateway,
                                 QString::fromStdString(install_dir.string())));
    const fs::path downloaded = install_dir / "DOWNLOADED";
    if (bundle::bundle_extract_files(data, kExtractFiles, downloaded.string()) == 0) {
        log.log(event::ConsoleBundleFilesWritten);
    } else {
        log.log(event::ConsoleBundleFilesFailed);
    }
    const fs::path kept = install_dir / "oldpolicies" / file;
    fs::remove(kept, error);
    fs::rename(path, kept, error);
    if (error) {
        // Across file systems: a copy, and the original goes only once the copy is whole.
        error.clear();
        if (fs::copy_file(path, kept, fs::copy_options::overwrite_existing, error))
            fs::remove(path, error);
    }
    log.log_text2(event::ConsoleBundleMoved, QString::fromStdString(path.string()),
                  QString::fromStdString(kept.string()));
    log.log_text(event::ConsoleBundleLoaded, shown);
    return outcome;
}

}  // namespace korvell::console
