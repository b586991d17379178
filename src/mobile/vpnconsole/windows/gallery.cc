#include "mobile/vpnconsole/windows/gallery.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QTabWidget>
#include <cstdio>
#include <string_view>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/fake_api.h"
#include "mobile/vpnconsole/core/fields.h"
#include "mobile/vpnconsole/windows/about_page.h"
#include "mobile/vpnconsole/windows/auto_dial_dialog.h"
#include "mobile/vpnconsole/windows/certificate_dialog.h"
#include "mobile/vpnconsole/windows/create_group_dialog.h"
#include "mobile/vpnconsole/windows/gateway_sheet.h"
#include "mobile/vpnconsole/windows/gateways_page.h"
#include "mobile/vpnconsole/windows/group_dialog.h"
#include "mobile/vpnconsole/windows/ike_policy_dialog.h"
#include "mobile/vpnconsole/windows/log_viewer.h"
#include "mobile/vpnconsole/windows/logon_dialog.h"
#include "mobile/vpnconsole/windows/main_sheet.h"
#include "mobile/vpnconsole/windows/options_page.h"
#include "mobile/vpnconsole/windows/page_windows.h"
#include "mobile/vpnconsole/windows/password_dialog.h"
#include "mobile/vpnconsole/windows/policies_page.h"
#include "mobile/vpnconsole/windows/port_control_page.h"
#include "mobile/vpnconsole/windows/prompt_dialog.h"
#include "mobile/vpnconsole/windows/system_info_dialog.h"
#include "mobile/vpnconsole/windows/tunnel_dialog.h"
#include "mobile/vpnconsole/windows/tunnel_status_dialog.h"
#include "mobile/vpnconsole/windows/vpn_policy_sheet.h"
#include "mobile/vpnconsole/windows/wait_dialog.h"

namespace korvell::console {
namespace {

constexpr const char* kOtherMakeGateway = "vpn-east.example.net";
constexpr const char* kOwnLineGateway = "198.51.100.7";

template <typename Window>
QWidget* make_window(ConsoleContext& ctx) {
    return new Window(ctx, nullptr);
}

// The Gateways page with a few lines of progress, as after a connect.
QWidget* make_gateways_page(ConsoleContext& ctx) {
    auto* page = new GatewaysPage(ctx, nullptr);
    page->resize(620, 420);
    for (const char* line : {"Connecting to security gateway 198.51.100.7...",
                             "Negotiating with security gateway 198.51.100.7 and downloading its tunnels...",
                             "Enabling the tunnel to 10.20.0.0...", "The tunnel to 10.20.0.0 is enabled.",
                             "Enabling the tunnel to 10.30.1.0...", "The tunnel to 10.30.1.0 is enabled.",
                             "Connected to security gateway 198.51.100.7."})
        page->append_progress(QString::fromLatin1(line));
    return page;
}

// The main sheet with one of its pages in front, at the size it opens with.
template <const char* Page>
QWidget* make_sheet_page(ConsoleContext& ctx) {
    auto* sheet = new MainSheet(ctx, nullptr);
    sheet->show_page(Page);
    return sheet;
}
constexpr char kPolicies[] = "policy_list";
constexpr char kPortControl[] = "port_control";
constexpr char kOptions[] = "preference_page";
constexpr char kAbout[] = "about";

// A sheet of tabs with its page `Index` in front.
template <int Index>
QWidget* front_tab(QWidget* window) {
    window->findChild<QTabWidget*>(QStringLiteral("pages"))->setCurrentIndex(Index);
    return window;
}

template <typename Window, int Index>
QWidget* make_tab(ConsoleContext& ctx) {
    return front_tab<Index>(new Window(ctx, nullptr));
}

// The properties of a stored gateway of another make (a new one could not leave its first page
// with the empty form), applied nowhere.
template <int Index>
QWidget* make_gateway_tab(ConsoleContext& ctx) {
    VantaSecurityGateway gateway{};
    while (ctx.api().GetNextSecurityGateway(&gateway) == 0 &&
           std::string_view(gateway.address) != kOtherMakeGateway) {
    }
    return front_tab<Index>(new GatewaySheet(
        ctx, gateway, false, [](VantaSecurityGateway&) { return 0U; }, nullptr));
}

// A constant policy opened from Properties: every field read-only.
QWidget* make_ike_policy_view(ConsoleContext& ctx) {
    return new IkePolicyDialog(ctx, PolicyMode::Modify, vantaapi::c_StrongIkePolicy, nullptr);
}

template <int Index>
QWidget* make_vpn_policy_view(ConsoleContext& ctx) {
    return front_tab<Index>(
        new VpnPolicySheet(ctx, PolicyMode::Modify, vantaapi::c_StrongVpnPolicy, {}, nullptr));
}

// A tunnel downloaded with the gateway's VPN policy: read-only, its policy as text.
QWidget* make_downloaded_tunnel(ConsoleContext& ctx) {
    VantaSecureTunnel tunnel{};
    while (ctx.api().GetNextSecureTunnel(kOwnLineGateway, &tunnel) == 0 && tunnel.persistent != 0) {
    }
    return new TunnelDialog(ctx, false, tunnel, nullptr);
}

QWidget* make_port_control_alone(ConsoleContext& ctx) {
    return make_port_control_dialog(ctx, nullptr);
}

QWidget* make_new_user_password(ConsoleContext& ctx) {
    return new PasswordDialog(ctx, PasswordDialog::Mode::NewUser, QStringLiteral("secret12"), nullptr);
}

QWidget* make_auto_dial(ConsoleContext& ctx) {
    DialPrompt prompt;
    prompt.caption = gui_text(Str::DialLogonCaption).replace(QStringLiteral("%1"), QStringLiteral("Mobile"));
    prompt.user_name = QStringLiteral("ann");
    prompt.phone_number = gui_text(Str::DialDefaultNumber);
    return new AutoDialDialog(ctx, prompt, nullptr);
}

QWidget* make_group_dialog(ConsoleContext& ctx) {
    // The dialog refers to the page it belongs to; the page lives as long as the dialog.
    auto* page = new GatewaysPage(ctx, nullptr);
    auto* dialog = new GroupDialog(ctx, *page, QStringLiteral("Head office"), nullptr);
    page->setParent(dialog, Qt::Window);
    return dialog;
}

QWidget* make_certificate_logon(ConsoleContext& ctx) {
    return new LogonDialog(ctx, nullptr, false, true);
}

QWidget* make_disconnecting(ConsoleContext& ctx) {
    return new WaitDialog(ctx, Str::Disconnecting406, nullptr);
}

QWidget* make_cancelling(ConsoleContext& ctx) {
    // Drawn without showing the dialog's own run: only the text and the bar.
    auto* dialog = new WaitDialog(ctx, Str::Disconnecting406, nullptr);
    dialog->findChild<QLabel*>(QStringLiteral("text"))->setText(gui_text(Str::Cancelling407));
    return dialog;
}

const GalleryRow kWindows[] = {
    {"logon_dialog", make_window<LogonDialog>},
    {"logon_certificate", make_certificate_logon},
    {"main_sheet", make_window<MainSheet>},
    {"gateways_page", make_gateways_page},
    {"create_group_dialog", make_window<CreateGroupDialog>},
    {"group_dialog", make_group_dialog},
    {"wait_disconnecting", make_disconnecting},
    {"wait_cancelling", make_cancelling},
    {"gateway_sheet", make_window<GatewaySheet>},
    {"gateway_sheet_advanced", make_gateway_tab<1>},
    {"gateway_sheet_tunnels", make_gateway_tab<2>},
    {"secure_tunnel", make_window<TunnelDialog>},
    {"secure_tunnel_downloaded", make_downloaded_tunnel},
    {"tunnels_status", make_window<TunnelStatusDialog>},
    {"ike_policy", make_window<IkePolicyDialog>},
    {"ike_policy_view", make_ike_policy_view},
    {"vpn_policy", make_window<VpnPolicySheet>},
    {"vpn_policy_advanced", make_tab<VpnPolicySheet, 1>},
    {"vpn_policy_timeouts", make_tab<VpnPolicySheet, 2>},
    {"vpn_policy_view", make_vpn_policy_view<0>},
    {"vpn_policy_view_advanced", make_vpn_policy_view<1>},
    {"main_sheet_policies", make_sheet_page<kPolicies>},
    {"main_sheet_port_control", make_sheet_page<kPortControl>},
    {"main_sheet_options", make_sheet_page<kOptions>},
    {"main_sheet_about", make_sheet_page<kAbout>},
    {"policy_list", make_window<PoliciesPage>},
    {"port_control", make_window<PortControlPage>},
    {"port_control_alone", make_port_control_alone},
    {"add_port_control", make_window<AddPortDialog>},
    {"preference_page", make_window<OptionsPage>},
    {"password", make_window<PasswordDialog>},
    {"password_new_user", make_new_user_password},
    {"verify_password", make_window<VerifyPasswordDialog>},
    {"prompt", make_window<PromptDialog>},
    {"certificate", make_window<CertificateDialog>},
    {"logdata", make_window<LogViewer>},
    {"system_info", make_window<SystemInfoDialog>},
    {"about", make_window<AboutPage>},
    {"rasdialog", make_auto_dial},
};

}  // namespace

std::span<const GalleryRow> gallery_windows() {
    return kWindows;
}

void fill_gallery_store(ConsoleContext& ctx) {
    auto* api = dynamic_cast<FakeApi*>(&ctx.api());
    if (api == nullptr)
        return;
    api->add_gateway("198.51.100.7");
    api->add_tunnel("198.51.100.7", "10.20.0.0", "255.255.0.0", vantaapi::tunnel_state::Enabled);
    api->add_tunnel("198.51.100.7", "10.30.1.0", "255.255.255.0", vantaapi::tunnel_state::Enabled)
        .persistent = 0;
    auto& other_make = api->add_gateway(kOtherMakeGateway, "Head office", vantaapi::kGatewayOtherMake);
    set_field_text(other_make.localPhase1Id, std::string_view("ann@example.net"));
    set_field_text(other_make.remotePhase1Id, std::string_view("vpn-east.example.net"));
    api->add_gateway("vpn-west.example.net", "Head office");
    api->add_tunnel("vpn-east.example.net", "172.16.0.0", "255.240.0.0");
    api->add_gateway("203.0.113.40");
    for (const VantaPortControl entry :
         {VantaPortControl{2, 22}, VantaPortControl{2, 3389}, VantaPortControl{3, 53},
          VantaPortControl{1, 47}, VantaPortControl{2, 139}})
        api->port_controls.push_back(entry);
}

int run_gallery(const QString& directory) {
    if (!QDir().mkpath(directory))
        return 1;
    ConsoleContext::Parts parts;
    parts.api = std::make_unique<FakeApi>();
    parts.install_dir = QDir(directory).filePath(".gallery-install");
    parts.fake = true;
    QDir().mkpath(parts.install_dir);
    ConsoleContext ctx(std::move(parts));
    install_page_windows(ctx);
    fill_gallery_store(ctx);
    int failures = 0;
    for (const auto& row : gallery_windows()) {
        std::unique_ptr<QWidget> window(row.make(ctx));
        window->show();
        QApplication::processEvents();
        const QString path = QDir(directory).filePath(QString::fromLatin1(row.name) + ".png");
        if (!window->grab().save(path)) {
            std::fprintf(stderr, "vpnconsole: cannot write %s\n", qPrintable(path));
            ++failures;
        }
        window->close();
    }
    QDir(ctx.install_dir()).removeRecursively();
    return failures == 0 ? 0 : 1;
}

}  // namespace korvell::console
