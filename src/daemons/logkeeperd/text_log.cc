#include "daemons/logkeeperd/text_log.h"

#include <cstdio>
#include <utility>

#include "lib/libuser/logreader.h"
#include "messages/catalogue.h"

namespace korvell::logkeeper {

bool TextLog::write(wire::Bytes batch) {
    if (batch.empty() || !render_)
        return false;
    const auto text = render_(batch);
    if (!text)
        return false;
    const user::FilePtr file(std::fopen(path_.c_str(), "ab"));
    if (!file) {
        // Reported once a run of failures; the report itself lands in the binary log.
        if (!std::exchange(failing_, true))
            report(report_, msg::event::LogFileOpenFailed);
        return false;
    }
    const bool written = std::fwrite(text->data(), 1, text->size(), file.get()) == text->size() &&
                         std::fflush(file.get()) == 0;
    if (!written && !std::exchange(failing_, true))
        report(report_, msg::event::LogWriteFailed);
    if (written)
        failing_ = false;
    return written;
}

}  // namespace korvell::logkeeper
