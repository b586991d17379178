#include "mobile/vpnconsole/core/log_view.h"

#include <QFile>

#include "lib/libuser/config.h"
#include "lib/libuser/logreader.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/qovl_msg.h"
#include "lib/libuser/render.h"

namespace korvell::console {
namespace {

constexpr const char* kLogTextKey = "logkeeperd.logtext";
constexpr const char* kTextSuffix = ".txt";

}  // namespace

QString text_log_tail(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const qint64 size = file.size();
    if (size <= 0)
        return {};
    QByteArray bytes;
    if (size > kTextLogTail) {
        file.seek(size - kTextLogTail);
        bytes = file.read(kTextLogTail);
        // Start at a whole line.
        const qsizetype newline = bytes.indexOf('\n');
        bytes = newline < 0 ? QByteArray() : bytes.mid(newline + 1);
    } else {
        bytes = file.readAll();
    }
    QString text = QString::fromUtf8(bytes);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return text;
}

BinaryLogTail binary_log_tail(const std::string& path) {
    using namespace user;
    BinaryLogTail tail;
    LogfileHandle handle = logfile_open(path.c_str(), kOpenRebuildIndex);
    if (!handle)
        return tail;
    tail.opened = true;
    const std::uint32_t count = logfile_count_records(*handle);
    const std::uint32_t first = count <= kRecordsShown ? 1 : count - (kRecordsShown - 1);
    if (count > 0 && !logfile_seek_record(*handle, first)) {
        logfile_close(handle);
        return tail;
    }
    const int language = translate_current_language();
    for (std::uint32_t n = first; n <= count; ++n) {
        const auto record = logfile_read_next(*handle);
        if (record.empty())
            break;
        const auto message = MessageView::parse(record);
        const auto text = message ? translate_render_message(language, *message) : std::nullopt;
        if (!text) {
            tail.unreadable.push_back(n);
            continue;
        }
        tail.text += QString::fromStdString(translate_record_prefix(*message)) +
                     QString::fromStdString(*text) + QLatin1Char('\n');
    }
    logfile_close(handle);
    if (tail.text.size() > kBinaryLogChars)
        tail.text = tail.text.right(kBinaryLogChars);
    return tail;
}

LogView load_log_view() {
    LogView view;
    if (user::config_get_flag(kLogTextKey, true)) {
        view.text = text_log_tail(user::path_logfile() + kTextSuffix);
        return view;
    }
    const auto tail = binary_log_tail(user::path_logfile());
    view.opened = tail.opened;
    view.text = tail.text;
    view.unreadable = tail.unreadable;
    return view;
}

}  // namespace korvell::console
