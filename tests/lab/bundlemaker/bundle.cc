// Writes a configuration bundle of one gateway, encrypted with PASSWORD, as the maker's tools
// hand them to users:
//
//   lab_bundle OUT PASSWORD ADDRESS SERVER_PHASE1 KEY|CERT|BOTH CLIENT_PHASE1 SHARED_KEY
#include <cstdio>
#include <span>
#include <vector>

#include "lib/libbundle/autoconfig.h"
#include "lib/libbundle/format.h"

int main(int argc, char** argv) {
    using namespace korvell::bundle;
    constexpr int kArguments = 8;
    if (argc != kArguments) {
        std::fprintf(
            stderr, "usage: lab_bundle OUT PASSWORD ADDRESS SERVER_PHASE1 KEY|CERT|BOTH CLIENT_PHASE1 KEY\n");
        return 2;
    }
    const GatewayLine line{argv[3], argv[4], argv[5], argv[6], argv[7]};
    Bundle bundle = layout_bundle(autoconfig_text(kWriterVersion, std::span(&line, 1)), std::vector<Entry>{});
    if (encrypt(bundle, argv[2], kModePlain, kCipherTripleDes) != 0 || write_bundle(argv[1], bundle) != 0) {
        std::fprintf(stderr, "lab_bundle: %s was not written\n", argv[1]);
        return 1;
    }
    return 0;
}
