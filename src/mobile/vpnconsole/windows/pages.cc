#include "mobile/vpnconsole/windows/pages.h"

#include "mobile/vpnconsole/windows/about_page.h"
#include "mobile/vpnconsole/windows/gateways_page.h"
#include "mobile/vpnconsole/windows/options_page.h"
#include "mobile/vpnconsole/windows/policies_page.h"
#include "mobile/vpnconsole/windows/port_control_page.h"

namespace korvell::console {
namespace {

// Gateways, Policies, Port Control, Options, About. The name is the page's help page and how
// the tray finds it ("port_control" for Port Control Settings).
const PageRow kPages[] = {
    {"gateways", "&Gateways", make_page<GatewaysPage>},
    {"policy_list", "P&olicies", make_page<PoliciesPage>},
    {"port_control", "Por&t Control", make_page<PortControlPage>},
    {"preference_page", "Opt&ions", make_page<OptionsPage>},
    {"about", "&About", make_page<AboutPage>},
};

}  // namespace

std::span<const PageRow> sheet_pages() {
    return kPages;
}

}  // namespace korvell::console
