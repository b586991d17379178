#include "mobile/vpnconsole/windows/pages.h"

#include "mobile/vpnconsole/windows/gateways_page.h"

namespace korvell::console {
namespace {

// Gateways, Policies, Port Control, Options, About.
const PageRow kPages[] = {
    {"gateways", "&Gateways", make_page<GatewaysPage>},
};

}  // namespace

std::span<const PageRow> sheet_pages() {
    return kPages;
}

}  // namespace korvell::console
