#include "mobile/vpnconsole/windows/gateway_sheet.h"

#include <QHeaderView>
#include <QPushButton>
#include <cstring>

#include "mobile/vpnconsole/core/fields.h"
#include "mobile/vpnconsole/core/gateway_form.h"
#include "mobile/vpnconsole/core/records.h"
#include "mobile/vpnconsole/windows/boxes.h"
#include "mobile/vpnconsole/windows/ike_policy_dialog.h"
#include "mobile/vpnconsole/windows/tunnel_dialog.h"
#include "mobile/vpnconsole/windows/tunnel_status_dialog.h"
#include "ui_gateway_sheet.h"

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;

enum Page { GatewayPage = 0, AdvancedPage = 1, TunnelsPage = 2 };
constexpr const char* kHelpPages[] = {"security_gateway_basic", "security_gateway_advanced",
                                      "security_gateway_tunnels"};
// Shown in place of a stored secret, whose bytes are never put back into a field.
const QString kMaskedSecret = QStringLiteral("********************");

// Results of an apply after which the sheet stays open with what was typed.
bool stays_open(unsigned result) {
    return result == rc::GatewayDefined || result == rc::KeyTooShort || result == rc::BadPhase1Id;
}

}  // namespace

HostCache& host_cache() {
    static HostCache cache;
    return cache;
}

GatewaySheet::GatewaySheet(ConsoleContext& ctx, QWidget* parent)
    : GatewaySheet(ctx, new_gateway_record({}), true, {}, parent) {}

GatewaySheet::GatewaySheet(ConsoleContext& ctx, const VantaSecurityGateway& gateway, bool is_new,
                           ConsoleContext::ApplyGateway apply, QWidget* parent)
    : QDialog(parent),
      ctx_(ctx),
      ui_(std::make_unique<Ui::GatewaySheet>()),
      record_(gateway),
      original_(gateway),
      is_new_(is_new),
      apply_(std::move(apply)),
      certificate_subject_(certificate_subject(ctx.api())) {
    ui_->setupUi(this);
    setWindowTitle(gui_text(Str::SecurityGatewayTitle));
    ui_->tunnelList->setHeaderLabels({tr("Network"), tr("Mask")});
    ui_->tunnelList->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    // A new gateway starts from the defaults (the caller may have named its group).
    if (is_new_ && field_string(record_.address).empty()) {
        const VantaSecurityGateway given = record_;
        record_ = new_gateway_record(certificate_subject_);
        std::memcpy(record_.comment, given.comment, sizeof record_.comment);
    }
    ui_->newIkeButton->setText(is_new_ ? tr("&New...") : tr("&View..."));

    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &GatewaySheet::accept);
    connect(ui_->buttons, &QDialogButtonBox::helpRequested, this,
            [this] { ctx_.open_help(QString::fromLatin1(kHelpPages[ui_->pages->currentIndex()])); });
    connect(ui_->pages, &QTabWidget::currentChanged, this, &GatewaySheet::on_page_changed);
    connect(ui_->certificateRadio, &QRadioButton::toggled, this, [this](bool on) {
        ui_->secretEdit->setEnabled(!on);
        if (on)
            ui_->phase1Edit->setText(certificate_subject_);
    });
    connect(ui_->secretEdit, &QLineEdit::textEdited, this,
            [this](const QString& text) { ui_->secretEdit->setMaxLength(secret_limit(text)); });
    connect(ui_->ikeCombo, &QComboBox::currentIndexChanged, this, [this] {
        set_field_text(record_.ike.name, ui_->ikeCombo->currentText());
        show_ike_summary();
    });
    connect(ui_->newIkeButton, &QPushButton::clicked, this, &GatewaySheet::on_new_ike_policy);
    connect(ui_->tunnelList, &QTreeWidget::currentItemChanged, this, &GatewaySheet::show_tunnel_details);
    connect(ui_->tunnelList, &QTreeWidget::itemActivated, this, [this] {
        if (ui_->propertiesTunnelButton->isVisible())
            on_tunnel_properties();
        else
            on_tunnel_status();
    });
    connect(ui_->newTunnelButton, &QPushButton::clicked, this, &GatewaySheet::on_new_tunnel);
    connect(ui_->propertiesTunnelButton, &QPushButton::clicked, this, &GatewaySheet::on_tunnel_properties);
    connect(ui_->deleteTunnelButton, &QPushButton::clicked, this, &GatewaySheet::on_delete_tunnel);
    connect(ui_->statusTunnelButton, &QPushButton::clicked, this, &GatewaySheet::on_tunnel_status);

    if (!field_string(record_.address).empty())
        tunnels_.load(ctx_.api(), record_.address);
    load_gateway_page();
    fill_tunnels();
    if (is_new_)
        ui_->addressEdit->setFocus();
    else if (ui_->secretRadio->isChecked())
        ui_->secretEdit->setFocus();
}

GatewaySheet::~GatewaySheet() = default;

std::uint8_t GatewaySheet::current_type() const {
    return ui_->downloadCheck->isChecked() ? vantaapi::kGatewayOwnLine : vantaapi::kGatewayOtherMake;
}

void GatewaySheet::load_gateway_page() {
    const GatewayForm form = gateway_form(record_);
    ui_->addressEdit->setText(form.address);
    ui_->phase1Edit->setText(form.phase1_id);
    ui_->downloadCheck->setChecked(form.download);
    ui_->autoConnectCheck->setChecked(form.auto_connect);
    ui_->certificateRadio->setEnabled(!certificate_subject_.isEmpty() || form.certificate);
    (form.certificate ? ui_->certificateRadio : ui_->secretRadio)->setChecked(true);
    ui_->secretEdit->setEnabled(!form.certificate);
    if (is_new_) {
        ui_->secretEdit->setReadOnly(false);
    } else {
        // An existing gateway keeps its secret: it is neither shown nor read again.
        ui_->secretEdit->setReadOnly(true);
        ui_->secretEdit->setText(form.certificate ? QString() : kMaskedSecret);
    }
}

bool GatewaySheet::save_gateway_page() {
    GatewayForm form;
    form.address = ui_->addressEdit->text();
    form.phase1_id = ui_->phase1Edit->text();
    form.secret = ui_->secretEdit->text();
    form.certificate = ui_->certificateRadio->isChecked();
    form.download = ui_->downloadCheck->isChecked();
    form.auto_connect = ui_->autoConnectCheck->isChecked();
    if (const auto fault = save_gateway_form(form, is_new_, record_)) {
        stop_box(this, gui_text(*fault));
        return false;
    }
    return true;
}

void GatewaySheet::load_advanced_page() {
    ui_->advancedTitle->setText(gui_text(Str::GatewayTitleLine, field_qstring(record_.address)));
    ui_->remoteIdEdit->setText(field_qstring(record_.remotePhase1Id));
    const bool other_make = current_type() == vantaapi::kGatewayOtherMake;
    ui_->ikeCombo->setEnabled(other_make);
    ui_->newIkeButton->setEnabled(other_make);
    ike_policies_ = list_ike_policies(ctx_.api());
    const std::string wanted = field_string(record_.ike.name);
    QStringList names;
    for (const auto& policy : ike_policies_)
        names << field_qstring(policy.name);
    names.sort(Qt::CaseInsensitive);
    const QSignalBlocker block(ui_->ikeCombo);
    ui_->ikeCombo->clear();
    ui_->ikeCombo->addItems(names);
    int index = names.indexOf(QString::fromStdString(wanted), 0);
    for (int i = 0; i < names.size() && index < 0; ++i)
        if (names[i].compare(QString::fromStdString(wanted), Qt::CaseInsensitive) == 0)
            index = i;
    if (index < 0 && !wanted.empty() && wanted[0] != vantaapi::kPrivatePrefix)
        index = names.size() - 1;
    ui_->ikeCombo->setCurrentIndex(index);
    ui_->remoteIdEdit->setFocus();
    show_ike_summary();
}

void GatewaySheet::save_advanced_page() {
    set_field_text(record_.remotePhase1Id, ui_->remoteIdEdit->text());
    const QString chosen = ui_->ikeCombo->currentText();
    if (ui_->ikeCombo->currentIndex() >= 0 && !chosen.isEmpty() && chosen != gui_text(Str::CustomPolicy))
        set_field_text(record_.ike.name, chosen);
    else if (field_string(record_.ike.name).empty() || record_.ike.name[0] != vantaapi::kPrivatePrefix)
        set_field_text(record_.ike.name, std::string_view());
}

void GatewaySheet::show_ike_summary() {
    const VantaIkePolicy* policy = find_policy(ike_policies_, ui_->ikeCombo->currentText().toStdString());
    const auto texts = ike_summary(policy != nullptr ? *policy : record_.ike, current_type());
    ui_->integrityValue->setText(texts[0]);
    ui_->privacyValue->setText(texts[1]);
    ui_->dhValue->setText(texts[2]);
    ui_->expiryValue->setText(texts[3]);
}

void GatewaySheet::on_new_ike_policy() {
    const VantaIkePolicy* selected = find_policy(ike_policies_, ui_->ikeCombo->currentText().toStdString());
    IkePolicyDialog dialog(ctx_, is_new_ ? PolicyMode::New : PolicyMode::View,
                           selected != nullptr ? *selected : default_ike_policy(), this);
    if (dialog.exec() != QDialog::Accepted || !is_new_)
        return;
    VantaIkePolicy policy = dialog.policy();
    if (ctx_.api().AddIkePolicy(&policy) != rc::Success) {
        stop_box(this, gui_text(Str::PolicyAddFailed));
        return;
    }
    set_field_text(record_.ike.name, field_qstring(policy.name));
    load_advanced_page();
}

void GatewaySheet::on_page_changed(int index) {
    // Leaving a page stores it; a fault on the Gateway page keeps the user there.
    if (previous_page_ == GatewayPage && index != GatewayPage && !save_gateway_page()) {
        const QSignalBlocker block(ui_->pages);
        ui_->pages->setCurrentIndex(GatewayPage);
        return;
    }
    if (previous_page_ == AdvancedPage)
        save_advanced_page();
    previous_page_ = index;
    if (index == AdvancedPage)
        load_advanced_page();
    else if (index == TunnelsPage)
        fill_tunnels();
}

void GatewaySheet::fill_tunnels() {
    ui_->tunnelsTitle->setText(gui_text(Str::GatewayTitleLine, ui_->addressEdit->text()));
    const bool own_line = current_type() == vantaapi::kGatewayOwnLine;
    ui_->newTunnelButton->setVisible(!own_line);
    ui_->propertiesTunnelButton->setVisible(!own_line);
    ui_->deleteTunnelButton->setVisible(!own_line);
    const QSignalBlocker block(ui_->tunnelList);
    ui_->tunnelList->clear();
    for (const auto& item : tunnels_.items())
        new QTreeWidgetItem(ui_->tunnelList,
                            {dotted_text(item.tunnel.destination), dotted_text(item.tunnel.mask)});
    const int rows = ui_->tunnelList->topLevelItemCount();
    if (rows > 0) {
        ui_->tunnelList->setCurrentItem(
            ui_->tunnelList->topLevelItem(std::min(remembered_tunnel_, rows - 1)));
    }
    show_tunnel_details();
}

int GatewaySheet::selected_tunnel() const {
    QTreeWidgetItem* item = ui_->tunnelList->currentItem();
    return item == nullptr ? -1 : ui_->tunnelList->indexOfTopLevelItem(item);
}

void GatewaySheet::show_tunnel_details() {
    const int index = selected_tunnel();
    const bool any = index >= 0 && index < static_cast<int>(tunnels_.items().size());
    ui_->propertiesTunnelButton->setEnabled(any);
    ui_->deleteTunnelButton->setEnabled(any);
    ui_->statusTunnelButton->setEnabled(any);
    if (!any) {
        ui_->tunnelNameValue->clear();
        ui_->tunnelStateValue->clear();
        ui_->tunnelPolicyValue->clear();
        return;
    }
    remembered_tunnel_ = index;
    const auto& tunnel = tunnels_.items()[static_cast<std::size_t>(index)].tunnel;
    ui_->tunnelNameValue->setText(field_qstring(tunnel.comment));
    ui_->tunnelStateValue->setText(tunnel_state_text(tunnel.state));
    ui_->tunnelPolicyValue->setText(policy_name_text(tunnel));
}

void GatewaySheet::on_new_tunnel() {
    VantaSecureTunnel tunnel;
    tunnel.persistent = 1;
    TunnelDialog dialog(ctx_, true, tunnel, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    tunnel = dialog.tunnel();
    set_field_text(tunnel.gateway, ui_->addressEdit->text());
    tunnels_.add(tunnel);
    remembered_tunnel_ = static_cast<int>(tunnels_.items().size()) - 1;
    fill_tunnels();
}

void GatewaySheet::on_tunnel_properties() {
    const int index = selected_tunnel();
    if (index < 0)
        return;
    TunnelDialog dialog(ctx_, false, tunnels_.items()[static_cast<std::size_t>(index)].tunnel, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    if (const auto fault = tunnels_.modify(ctx_.api(), static_cast<std::size_t>(index), dialog.tunnel()))
        stop_box(this, gui_text(*fault));
    fill_tunnels();
}

void GatewaySheet::on_delete_tunnel() {
    const int index = selected_tunnel();
    if (index < 0)
        return;
    if (const auto fault = tunnels_.remove(ctx_.api(), static_cast<std::size_t>(index)))
        stop_box(this, gui_text(*fault));
    fill_tunnels();
}

void GatewaySheet::on_tunnel_status() {
    const int index = selected_tunnel();
    if (index < 0)
        return;
    VantaSecureTunnel tunnel = tunnels_.items()[static_cast<std::size_t>(index)].tunnel;
    if (current_type() == vantaapi::kGatewayOwnLine) {
        VantaSecureTunnel negotiated = tunnel;
        if (ctx_.api().GetNegotiatedTunnel(&negotiated) == rc::Success)
            tunnel = negotiated;
    }
    TunnelStatusDialog(ctx_, tunnel, this).exec();
}

void GatewaySheet::accept() {
    if (!save_gateway_page()) {
        ui_->pages->setCurrentIndex(GatewayPage);
        return;
    }
    if (ui_->pages->currentIndex() == AdvancedPage)
        save_advanced_page();
    if (!apply_) {
        QDialog::accept();
        return;
    }
    if (!is_new_ && address_taken(host_cache(), list_gateways(ctx_.api()), original_, record_)) {
        stop_box(this, ctx_.api_text(rc::GatewayDefined));
        return;
    }
    const unsigned result = apply_(record_);
    if (result == rc::Success) {
        applied_ = true;
        // Only once the gateway was stored: a gateway that starts to download its policy loses
        // the tunnels that were defined by hand and are not up.
        if (!is_new_ && original_.type == vantaapi::kGatewayOtherMake &&
            record_.type == vantaapi::kGatewayOwnLine)
            tunnels_.drop_for_download(ctx_.api(), record_.address);
        for (const Str fault : tunnels_.commit(ctx_.api(), record_.address))
            stop_box(this, gui_text(fault));
        QDialog::accept();
        return;
    }
    // A new gateway's failure was shown by the caller; a modified one's is shown here.
    if (!is_new_)
        stop_box(this, ctx_.api_text(result));
    if (!stays_open(result))
        QDialog::reject();
}

}  // namespace korvell::console
