#include "mobile/vpnconsole/windows/port_control_page.h"

#include <QHeaderView>

#include "lib/libuser/paths.h"
#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/records.h"
#include "mobile/vpnconsole/windows/boxes.h"
#include "ui_add_port_dialog.h"
#include "ui_port_control_page.h"

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;

constexpr int kWideOpenRow = 0;
constexpr const char* kKnownAppsName = "pkapps";
const char* const kTypeRows[] = {"Wide Open", "Restricted", "Restricted + Recent Calls"};

}  // namespace

PortControlPage::PortControlPage(ConsoleContext& ctx, QWidget* parent)
    : QWidget(parent), ctx_(ctx), ui_(std::make_unique<Ui::PortControlPage>()) {
    ui_->setupUi(this);
    for (const char* row : kTypeRows)
        ui_->typeCombo->addItem(tr(row));
    ui_->portList->setHeaderLabels({tr("Port"), tr("Protocol")});
    ui_->portList->sortByColumn(0, Qt::AscendingOrder);
    ui_->portList->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    // The known-applications file comes with the programs, never from the working directory.
    apps_.load(user::path_join(user::bin_dir(), kKnownAppsName));
    connect(ui_->typeCombo, &QComboBox::currentIndexChanged, this, &PortControlPage::update_enabled);
    connect(ui_->applyButton, &QPushButton::clicked, this, &PortControlPage::on_apply);
    connect(ui_->sharingCheck, &QCheckBox::clicked, this, &PortControlPage::on_sharing);
    connect(ui_->newButton, &QPushButton::clicked, this, &PortControlPage::on_new);
    connect(ui_->deleteButton, &QPushButton::clicked, this, &PortControlPage::on_delete);
    refill();
    ui_->typeCombo->setCurrentIndex(port_type_row(type_in_force()));
    update_enabled();
    remembered_ = 0;
}

PortControlPage::~PortControlPage() = default;

void PortControlPage::refill() {
    const auto entries = list_port_controls(ctx_.api());
    sharing_ = sharing_state(entries);
    rows_ = port_rows(entries, apps_);
    ui_->portList->clear();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const QStringList columns = rows_[i].text.split(QLatin1Char('\t'));
        auto* item = new QTreeWidgetItem(ui_->portList, columns);
        item->setData(0, Qt::UserRole, static_cast<qulonglong>(i));
    }
    if (ui_->portList->topLevelItemCount() > 0)
        ui_->portList->setCurrentItem(
            ui_->portList->topLevelItem(std::min(remembered_, ui_->portList->topLevelItemCount() - 1)));
    ui_->sharingCheck->setCheckState(sharing_ == Sharing::On       ? Qt::Checked
                                     : sharing_ == Sharing::Partly ? Qt::PartiallyChecked
                                                                   : Qt::Unchecked);
    emit stateChanged(type_in_force(), sharing_);
}

VantaPortControlType PortControlPage::type_in_force() {
    VantaPortControlType type = vantaapi::PortControlStandard;
    ctx_.api().GetPortControlType(&type);
    return type;
}

void PortControlPage::update_enabled() {
    const bool restricted = ui_->typeCombo->currentIndex() != kWideOpenRow;
    ui_->portList->setEnabled(restricted);
    ui_->newButton->setEnabled(restricted);
    ui_->deleteButton->setEnabled(restricted);
}

void PortControlPage::report(Str text, unsigned code) {
    stop_box(this, gui_text(text, ctx_.api_text(code)));
}

void PortControlPage::on_apply() {
    const VantaPortControlType type = port_type_of_row(ui_->typeCombo->currentIndex());
    if (const unsigned result = ctx_.api().SetPortControlType(type); result != rc::Success)
        report(Str::PortTypeFailed, result);
    // The tray shows the type in force, which a failed change has left as it was.
    emit stateChanged(type_in_force(), sharing_);
}

void PortControlPage::on_sharing() {
    const bool turn_on = sharing_ != Sharing::On;
    for (VantaPortControl entry : kSharingEntries) {
        const unsigned result =
            turn_on ? ctx_.api().AddPortControl(&entry) : ctx_.api().RemovePortControl(&entry);
        // Turning on from a partial state finds some entries there already: not a failure.
        const bool present = turn_on && std::any_of(rows_.begin(), rows_.end(), [&](const PortRow& r) {
                                 return r.entry.protocol == entry.protocol && r.entry.port == entry.port;
                             });
        if (result != rc::Success && !present)
            report(turn_on ? Str::SharingOnFailed : Str::SharingOffFailed, result);
    }
    refill();
}

void PortControlPage::on_new() {
    AddPortDialog dialog(ctx_, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const unsigned result =
        add_port_control(ctx_.api(), dialog.ip_protocol(), dialog.number(), dialog.tcp(), dialog.udp());
    if (result != rc::Success)
        report(Str::PortAddFailed, result);
    refill();
}

void PortControlPage::on_delete() {
    QTreeWidgetItem* item = ui_->portList->currentItem();
    if (item == nullptr)
        return;
    const auto index = item->data(0, Qt::UserRole).toULongLong();
    if (index >= rows_.size())
        return;
    remembered_ = ui_->portList->indexOfTopLevelItem(item);
    VantaPortControl entry = rows_[index].entry;
    if (entry.port == kIsakmpPort) {
        stop_box(this, gui_text(Str::Port500Kept));
        return;
    }
    if (const unsigned result = ctx_.api().RemovePortControl(&entry); result != rc::Success)
        report(Str::PortRemoveFailed, result);
    refill();
}

AddPortDialog::AddPortDialog(ConsoleContext& ctx, QWidget* parent)
    : QDialog(parent), ctx_(ctx), ui_(std::make_unique<Ui::AddPortDialog>()) {
    ui_->setupUi(this);
    ui_->portRadio->setChecked(true);
    show_choice();
    connect(ui_->portRadio, &QRadioButton::toggled, this, [this] {
        show_choice();
        if (ui_->portRadio->isChecked()) {
            ui_->tcpCheck->setChecked(false);
            ui_->udpCheck->setChecked(false);
        }
    });
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &AddPortDialog::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(ui_->buttons, &QDialogButtonBox::helpRequested, this,
            [this] { ctx_.open_help("add_port_control"); });
    ui_->numberSpin->setFocus();
}

AddPortDialog::~AddPortDialog() = default;

void AddPortDialog::show_choice() {
    const bool port = ui_->portRadio->isChecked();
    ui_->numberLabel->setText(gui_text(port ? Str::PortNumberLabel : Str::ProtocolNumberLabel));
    ui_->tcpCheck->setVisible(port);
    ui_->udpCheck->setVisible(port);
}

bool AddPortDialog::ip_protocol() const {
    return ui_->ipRadio->isChecked();
}
unsigned AddPortDialog::number() const {
    return static_cast<unsigned>(ui_->numberSpin->value());
}
bool AddPortDialog::tcp() const {
    return ui_->tcpCheck->isChecked();
}
bool AddPortDialog::udp() const {
    return ui_->udpCheck->isChecked();
}

void AddPortDialog::accept() {
    if (!ip_protocol() && !tcp() && !udp()) {
        warning_box(this, gui_text(Str::SelectTcpUdp));
        return;
    }
    QDialog::accept();
}

}  // namespace korvell::console
