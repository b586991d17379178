// Lines of vpn.cf, the static tunnel file, one input line at a time.
#include <cstdint>
#include <string_view>

#include "lib/libvpn/report.h"
#include "lib/libvpn/vpncf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        korvell::vpn::set_report_sink([](std::uint32_t, auto) {});
        return true;
    }();
    (void)quiet;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    int number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        korvell::vpn::vpncf_parse_line(text.substr(0, end), ++number, 0);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    return 0;
}
