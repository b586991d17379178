// A key=value configuration file (config.cf and its kin) with host sections, read through the
// library's line reader; host names are tested by a stub, so that nothing is looked up.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/libuser/cfgfile.h"
#include "lib/libuser/config.h"
#include "scratch.h"

namespace user = korvell::user;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const korvell::fuzz::ScratchFolder scratch("korvell-fuzz-config");
    static const std::string path = (scratch.path / "config.cf").string();
    static const bool stubbed = [] {
        user::cfg_set_host_test([](const char* name) { return name[0] == 'a'; });
        return true;
    }();
    (void)stubbed;
    if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, out);
        std::fclose(out);
    }
    std::array<char, user::kConfigLineSize> buffer{};
    for (const char* key : {"a", "log.level", "tunmgrd.port", "x.y.z"})
        user::inifile_get_value(path, key, buffer);
    user::inifile_cleanup();
    if (auto reader = user::cfg_file_ptr(user::cfg_open(path, "rt"))) {
        while (user::cfg_gets(buffer, reader.get()) != nullptr) {
        }
    }
    return 0;
}
