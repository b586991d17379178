// run-driver: becomes the packet driver that corvexsvc.driver_binding selects (plmxvpn, or
// plmxfuse over its hook library), with the same arguments. The driver's unit starts it, so
// that one unit runs either binding and the service and the driver agree on which one runs;
// the driver keeps this process, and with it the unit's readiness and stop signal.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/libuser/config.h"
#include "lib/libuser/errors.h"
#include "lib/libuser/paths.h"

int main(int argc, char** argv) {
    using namespace korvell;
    const std::string binding(user::driver_binding());
    const std::string program = user::bin_dir() + "/" + binding;
    std::vector<char*> arguments(argv, argv + argc);
    arguments.push_back(nullptr);
    std::string name = binding;
    arguments[0] = name.data();
    std::fprintf(stderr, "run-driver: %s\n", program.c_str());
    std::fflush(stderr);
    ::execv(program.c_str(), arguments.data());
    std::fprintf(stderr, "run-driver: cannot run %s: %s\n", program.c_str(), user::error_text(errno).c_str());
    return 1;
}
