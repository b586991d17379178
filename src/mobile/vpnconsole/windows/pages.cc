#include "mobile/vpnconsole/windows/pages.h"

#include "mobile/vpnconsole/windows/gateways_page.h"

namespace korvell::console {
namespace {

// Gateways, Policies, Port Control, Options, About. The name is the page's help page and how
// the tray finds it ("port_control" for Port Control Settings).
const PageRow kPages[] = {
    {"gateways", "&Gateways", make_page<GatewaysPage>},
};

}  // namespace

std::span<const PageRow> sheet_pages() {
    return kPages;
}

}  // namespace korvell::console
