// A read of the packet driver's log device, as the log service takes it: cut into records, each
// turned into an event with its parameters and packet texts. The first input byte sets the
// formatter's options; the rest is the read.
#include <cstdint>

#include "daemons/logkeeperd/drvlog.h"
#include "daemons/logkeeperd/format.h"

namespace lk = korvell::logkeeper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    lk::FormatSettings settings;
    settings.log_packet_data = (data[0] & 1) != 0;
    settings.check_all_udp_for_bo = (data[0] & 2) != 0;
    settings.suppressed = [](std::string_view) { return false; };
    settings.resolve = [](std::uint32_t) { return std::string(); };
    const lk::Clock clock = [] { return lk::TimePoint{}; };
    lk::RecordFormatter records(
        settings, [](auto, auto, auto, auto) {}, clock);
    const korvell::wire::Bytes read(data + 1, size - 1);
    lk::split_records(
        read, [&](korvell::wire::Bytes record) { records.emit(record, (data[0] >> 2) & 3); },
        [](auto, auto) {});
    records.connection_flush(0);
    const std::uint8_t area[64] = {};
    lk::descriptor_block(read, area);
    return 0;
}
