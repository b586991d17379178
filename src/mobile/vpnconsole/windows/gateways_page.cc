#include "mobile/vpnconsole/windows/gateways_page.h"

#include "mobile/vpnconsole/console_context.h"
#include "ui_gateways_page.h"

namespace korvell::console {

GatewaysPage::GatewaysPage(ConsoleContext& ctx, QWidget* parent)
    : QWidget(parent), ctx_(ctx), ui_(std::make_unique<Ui::GatewaysPage>()) {
    ui_->setupUi(this);
}

GatewaysPage::~GatewaysPage() = default;

}  // namespace korvell::console
