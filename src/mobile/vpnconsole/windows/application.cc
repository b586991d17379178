#include "mobile/vpnconsole/windows/application.h"

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/windows/gateway_sheet.h"
#include "mobile/vpnconsole/windows/main_sheet.h"

namespace korvell::console {

int run_console(QApplication& app, const QStringList&) {
    ConsoleContext::Parts parts;
    parts.api = make_vanta_api();
    ConsoleContext ctx(std::move(parts));
    install_gateway_sheet(ctx);
    MainSheet sheet(ctx, nullptr);
    sheet.show();
    return app.exec();
}

}  // namespace korvell::console
