#include "mobile/vpnconsole/windows/about_page.h"

#include <QIcon>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/logon.h"
#include "ui_about_page.h"

namespace korvell::console {
namespace {

constexpr int kIconSize = 64;
constexpr QSize kSidePictureSize(120, 360);

}  // namespace

AboutPage::AboutPage(ConsoleContext& ctx, QWidget* parent)
    : QWidget(parent), ctx_(ctx), ui_(std::make_unique<Ui::AboutPage>()) {
    ui_->setupUi(this);
    ui_->iconLabel->setPixmap(QIcon(QStringLiteral(":/icons/program.svg")).pixmap(kIconSize, kIconSize));
    ui_->sideLabel->setPixmap(QIcon(QStringLiteral(":/icons/side-picture.svg")).pixmap(kSidePictureSize));
    ui_->sideLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    ui_->layout34->setAlignment(ui_->sideLabel, Qt::AlignTop);
    ui_->noticeLabel->setText(gui_text(Str::LegalNotice));
    ui_->secondNoticeLabel->setText(gui_text(Str::SecondNotice));
    ui_->versionLabel->setText(version_text(ctx_.api()));
}

AboutPage::~AboutPage() = default;

void AboutPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    ui_->versionLabel->setText(version_text(ctx_.api()));
}

}  // namespace korvell::console
