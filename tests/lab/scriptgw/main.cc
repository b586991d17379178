// The scripted gateway of the lab, and the client end that tests it:
//
//   scriptgw gateway SCRIPT-FILE     plays the maker's gateway as the script says (script.h)
//   scriptgw client [OPTIONS] STEP...
//                                    the kit as initiator against it (client.cc)
//
// Each notable event is one line on standard output; it is a test tool, never installed.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "client.h"
#include "gateway.h"
#include "script.h"

int main(int argc, char** argv) {
    using namespace korvell::scriptgw;
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "client")
        return run_client(argc - 2, argv + 2);
    if (role == "gateway" && argc == 3) {
        std::ifstream file(argv[2]);
        std::stringstream text;
        text << file.rdbuf();
        std::string error;
        const auto script = parse_script(text.str(), error);
        if (!file || !script) {
            std::fprintf(stderr, "scriptgw: %s: %s\n", argv[2], file ? error.c_str() : "cannot be read");
            return 2;
        }
        return run_gateway(*script);
    }
    std::fprintf(stderr, "usage: scriptgw gateway SCRIPT | scriptgw client [OPTIONS] STEP...\n");
    return 2;
}
