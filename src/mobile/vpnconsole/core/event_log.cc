// The runtime library's headers come before Qt's, whose "slots" keyword they use as a name.
#include "lib/libuser/config.h"
#include "lib/libuser/dictionary.h"
#include "lib/libuser/event.h"
#include "lib/libuser/render.h"
// clang-format off
#include "mobile/vpnconsole/core/event_log.h"
// clang-format on

namespace korvell::console {
namespace {

constexpr msg::Id kSlots[] = {msg::param::Slot1, msg::param::Slot2, msg::param::Slot3,
                              msg::param::Slot4, msg::param::Slot5, msg::param::Slot6};

// With logkeeperd.logtext on (the default) the log service renders texts, and the console
// needs only its own product dictionary.
bool log_service_renders() {
    return user::config_get_number("logkeeperd.logtext", 1) != 0;
}

}  // namespace

EventLog::EventLog(Mode mode) : mode_(mode) {
    std::promise<void> ready;
    ready.set_value();
    loader_ = ready.get_future().share();
}

EventLog::~EventLog() {
    wait_for_dictionaries();
    if (started_ && mode_ == Mode::Service)
        user::qovl_close();
}

void EventLog::start(const std::string& language) {
    user::translate_set_dictionary_mode(log_service_renders() ? user::DictionaryMode::ProductOnly
                                                              : user::DictionaryMode::All);
    language_ = user::set_language(language);
    const int chosen = language_;
    loader_ = std::async(std::launch::async, [chosen] { user::translate_load_language(chosen); }).share();
    if (mode_ == Mode::Service)
        started_ = user::qovl_init(msg::facility::Vantaapi) == 0;
}

void EventLog::wait_for_dictionaries() {
    if (loader_.valid())
        loader_.wait();
}

QString EventLog::send(msg::Id id, const std::vector<std::string>& texts,
                       const std::vector<std::int32_t>& numbers) {
    wait_for_dictionaries();
    std::vector<user::qovl_param> params;
    params.reserve(std::size(kSlots));
    std::size_t slot = 0;
    for (const auto& text : texts)
        params.push_back(user::arg::text(kSlots[slot++], text));
    for (const auto number : numbers)
        if (slot < std::size(kSlots))
            params.push_back(user::arg::integer(kSlots[slot++], number));
    if (mode_ == Mode::Service)
        user::qovl_event(id, user::ParamList(params));
    const char* pattern = user::translate_find_message(language_, id);
    if (pattern == nullptr)
        return {};
    return QString::fromStdString(user::qovml_sprintf(pattern, user::ParamList(params)));
}

QString EventLog::log(msg::Id id) {
    return send(id, {}, {});
}
QString EventLog::log_int(msg::Id id, std::int32_t value) {
    return send(id, {}, {value});
}
QString EventLog::log_text(msg::Id id, const QString& text) {
    return send(id, {text.toStdString()}, {});
}
QString EventLog::log_text2(msg::Id id, const QString& text1, const QString& text2) {
    return send(id, {text1.toStdString(), text2.toStdString()}, {});
}
QString EventLog::log_ints(msg::Id id, const std::vector<std::int32_t>& values) {
    return send(id, {}, values);
}

}  // namespace korvell::console
