#include "mobile/vpnconsole/windows/create_group_dialog.h"

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/windows/boxes.h"
#include "ui_create_group_dialog.h"

namespace korvell::console {

CreateGroupDialog::CreateGroupDialog(ConsoleContext&, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::CreateGroupDialog>()) {
    ui_->setupUi(this);
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &CreateGroupDialog::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &CreateGroupDialog::reject);
}

CreateGroupDialog::~CreateGroupDialog() = default;

QString CreateGroupDialog::group_name() const {
    return ui_->name->text();
}

void CreateGroupDialog::accept() {
    if (ui_->name->text().isEmpty()) {
        stop_box(this, gui_text(Str::RequiredMissing));
        ui_->name->setFocus();
        return;
    }
    QDialog::accept();
}

}  // namespace korvell::console
