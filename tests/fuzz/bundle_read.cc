// Configuration bundles: the input is read as a decrypted bundle (header, autoconfig text, attached
// files), and is also decrypted with a fixed password and read again when its digest matches.
#include <cstdint>
#include <string>
#include <vector>

#include "lib/libbundle/autoconfig.h"
#include "lib/libbundle/format.h"

namespace bundle = korvell::bundle;

namespace {

// One-time-password bundles take one MD4 step for each count; a fuzzed count is kept small.
constexpr std::uint32_t kMaxFuzzedCount = 64;

void read_decrypted(std::span<const std::uint8_t> data) {
    bundle::Version found{};
    int comparison = 0;
    bundle::bundle_get_version(data, bundle::kWriterVersion, found, comparison);
    bundle::GatewayList list;
    bundle::bundle_get_gateways(data, list);
    bundle::bundle_free_gateways(list);
    if (const auto header = bundle::read_header(data))
        bundle::read_entries(data, header->file_count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    read_decrypted(input);
    std::vector<std::uint8_t> copy(input.begin(), input.end());
    if (const auto header = bundle::read_header(copy)) {
        const bool one_time = header->key_mode == 'S' || header->key_mode == 's';
        const std::uint32_t count = header->key_data[0] | header->key_data[1] << 8 |
                                    header->key_data[2] << 16 |
                                    static_cast<std::uint32_t>(header->key_data[3]) << 24;
        if (one_time && count > kMaxFuzzedCount)
            return 0;
    }
    if (bundle::decrypt(copy, "fuzz password") == 0)
        read_decrypted(copy);
    return 0;
}
