// A connection to the log service's port, as the port's reader takes it: the stream is cut into
// receives, read into messages, repeats folded, and what passes rendered as the text log would.
// The first input byte sets the receive size and how far the clock moves between receives (so
// that folding windows end); the rest is the stream.
#include <algorithm>
#include <cstdint>

#include "daemons/logkeeperd/consolidation.h"
#include "daemons/logkeeperd/settings.h"
#include "lib/libuser/render.h"

namespace lk = korvell::logkeeper;

namespace {

constexpr const char* kSeparator = "\r\n";
constexpr std::size_t kReceiveStep = 64;

void render(const lk::Batch& batch) {
    if (!batch.empty())
        korvell::user::translate_render_buffer(0, batch, kSeparator);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static lk::Settings settings;
    if (size < 1)
        return 0;
    const std::size_t receive = (static_cast<std::size_t>(data[0] & 0x0F) + 1) * kReceiveStep;
    const auto step = std::chrono::seconds(data[0] >> 4);
    lk::TimePoint now{};
    lk::MessageFolder folder(
        settings, [&now] { return now; }, [](lk::Batch batch) { render(batch); });
    lk::ConnectionState state;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    while (!rest.empty()) {
        const std::size_t take = std::min({rest.size(), receive, lk::MessageFolder::room(state)});
        if (take == 0)
            break;
        lk::Batch passed;
        const auto status = folder.read(state, rest.first(take), passed);
        render(passed);
        rest = rest.subspan(take);
        now += step;
        if (status != lk::ReadStatus::Continue)
            break;
    }
    folder.flush(state);
    return 0;
}
