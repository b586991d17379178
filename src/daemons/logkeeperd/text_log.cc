#include "daemons/logkeeperd/text_log.h"

#include <cstdio>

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
        report(report_, msg::event::LogFileOpenFailed);
        return false;
    }
    const bool written = std::fwrite(text->data(), 1, text->size(), file.get()) == text->size() &&
                         std::fflush(file.get()) == 0;
    if (!written)
        report(report_, msg::event::LogWriteFailed);
    return written;
}

}  // namespace korvell::logkeeper
