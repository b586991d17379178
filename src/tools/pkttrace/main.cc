// pkttrace: traces the packets that match a filter expression into the firewall log.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "lib/libfilterexpr/filterexpr.h"
#include "lib/libuser/capture.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/dictionary.h"
#include "lib/libuser/errors.h"
#include "lib/libuser/event.h"
#include "lib/libuser/render.h"
#include "messages/catalogue.h"
#include "tools/pkttrace/pkttrace.h"

namespace {

using namespace korvell;

constexpr int kSnapshot = 4096;
constexpr int kTimeoutMs = 1000;
constexpr std::uint32_t kNetmask = 0xFFFFFF00;

}  // namespace

int main(int argc, char** argv) {
    user::qovl_set_facility(msg::facility::DriverUtility);
    user::initlibuser();
    user::qovl_init(msg::facility::DriverUtility);
    user::translate_load_language(user::translate_current_language());

    std::unique_ptr<user::CaptureHandle> capture;
    pkttrace::TraceHost host;
    host.out = &std::cout;
    host.err = &std::cerr;
    host.open = [&capture]() {
        std::string error;
        capture = user::pcap_tervane_open(nullptr, kSnapshot, 1, kTimeoutMs, error);
        return capture ? std::string() : (error.empty() ? std::string("cannot open the capture") : error);
    };
    host.compile = [](const std::string& expression, std::vector<std::uint8_t>& program) {
        std::string error;
        const auto compiled = filterexpr::compile(expression, true, kNetmask, error);
        if (!compiled)
            return error.empty() ? std::string("syntax error") : error;
        program = filterexpr::to_bytes(*compiled);
        return std::string();
    };
    host.set_point = [&capture](std::span<const std::uint8_t> program, std::uint8_t level) {
        if (user::pcap_tervane_set_point(*capture, program, user::CapturePoint::Monitor, level) == 0)
            return std::string();
        return std::string("CAPTURE_SET_FILTER: ") + user::error_text(errno);
    };
    host.wait_for_return = [] { std::cin.get(); };
    host.close = [&capture] { capture.reset(); };

    const std::vector<std::string> arguments(argv, argv + argc);
    const int code = pkttrace::run_pkttrace(arguments, host);
    user::qovl_close();
    return code;
}
