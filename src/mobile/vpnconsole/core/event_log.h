// The console's events: each is sent to the log service by message id with typed parameters
// (facility vantaapi) and, for the progress log and message boxes, formatted from the
// dictionary text of the same message. The dictionaries load on a thread of their own; every
// call waits for it.
#pragma once

#include <QString>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "messages/catalogue.h"

namespace korvell::console {

class EventLog {
  public:
    enum class Mode {
        Service,  // send to the log service
        Silent,   // format only (the gallery and tests)
    };
    explicit EventLog(Mode mode);
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Selects the language, starts the dictionary loader and then event logging.
    void start(const std::string& language);
    bool started() const { return started_; }

    // Sends the event; returns its text with the inserts filled ("" without a dictionary text).
    QString log(msg::Id id);
    QString log_int(msg::Id id, std::int32_t value);
    QString log_text(msg::Id id, const QString& text);
    QString log_text2(msg::Id id, const QString& text1, const QString& text2);
    QString log_ints(msg::Id id, const std::vector<std::int32_t>& values);  // up to six

  private:
    QString send(msg::Id id, const std::vector<std::string>& texts, const std::vector<std::int32_t>& numbers);
    void wait_for_dictionaries();

    Mode mode_;
    bool started_ = false;
    int language_ = 0;
    std::shared_future<void> loader_;
};

}  // namespace korvell::console
