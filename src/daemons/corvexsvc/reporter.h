// How the service tells what it does: as events to the log service once it is connected, and
// before that (or when the log service cannot be reached) as texts to the system log. Trace
// items are told only while trace is on.
#pragma once

#include <atomic>
#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/libuser/event.h"
#include "messages/catalogue.h"

namespace korvell::corvexsvc {

inline constexpr std::string_view kProgramName = "corvexsvc";
inline constexpr std::uint32_t kServiceFacility = msg::facility::CorvexService;

enum class Kind { Trace, Always, Error };

class Reporter {
  public:
    virtual ~Reporter() = default;
    // Connects event reporting; true when the log service was reached.
    virtual bool connect();
    bool connected() const { return connected_; }
    void set_trace(bool on) { trace_ = on; }
    bool trace() const { return trace_; }

    // One item: the event with its parameters when connected, else the text.
    void tell(Kind kind, msg::Id event, std::string_view text,
              std::initializer_list<user::qovl_param> params = {});

  protected:
    // Where texts go while the log service is not connected.
    virtual void write_text(Kind kind, std::string_view text);
    virtual void send_event(msg::Id event, std::span<const user::qovl_param> params);
    // Read also on the thread of the stop request.
    std::atomic<bool> connected_{false};

  private:
    std::atomic<bool> trace_{false};
};

}  // namespace korvell::corvexsvc
