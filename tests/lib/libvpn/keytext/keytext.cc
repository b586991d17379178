// Prints the vpn.cf key field of each argument: the hexadecimal text of its blob under the key
// store of the install directory ($VURIROZOD), which is created when it does not exist yet.
// A key given as "0x" and hexadecimal digits is read by statictund as those bytes.
#include <cstdio>
#include <string_view>

#include "lib/libvpn/keystore.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s key-text...\n", argv[0]);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view plain(argv[i]);
        std::array<std::uint8_t, korvell::vpn::kKeystoreBlobMax> blob{};
        const int length = korvell::vpn::keystore_encrypt(
            blob, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
        if (length < 0) {
            std::fprintf(stderr, "%s: the key store of this install directory cannot be used\n", argv[0]);
            return 1;
        }
        const auto text =
            korvell::vpn::binkey_to_hex(std::span(blob).first(static_cast<std::size_t>(length)));
        std::printf("%s\n", text.c_str());
    }
    return 0;
}
