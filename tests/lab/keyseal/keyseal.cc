// Seals each argument with the key store of the install directory in VURIROZOD, creating the
// store when it has none, and prints the blobs as vpn.cf holds them, one a line:
//
//   lab_keyseal TEXT...
#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "lib/libvpn/keystore.h"

int main(int argc, char** argv) {
    using namespace korvell::vpn;
    for (int i = 1; i < argc; ++i) {
        const std::string_view text(argv[i]);
        std::array<std::uint8_t, kKeystoreBlobMax> blob{};
        const int length = keystore_encrypt(
            blob, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (length < 0) {
            std::fprintf(stderr, "lab_keyseal: the key store cannot seal argument %d\n", i);
            return 1;
        }
        std::printf("%s\n", binkey_to_hex(std::span(blob).first(static_cast<std::size_t>(length))).c_str());
    }
    return 0;
}
