// Error events: a message id with a fixed list of named, typed parameters in a fixed order,
// followed by the caller's extra parameters, so that every report of one kind reads alike.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "lib/libuser/event.h"
#include "messages/catalogue.h"

namespace korvell::user {

// Facility of failures inside this runtime library, whichever program they happen in.
inline constexpr std::uint32_t kUserLibraryFacility = msg::facility::Runtime;
// The second code of most error reports.
inline constexpr std::uint32_t kSecondCodeDefault = msg::reason::Failure;
// System error number of a failure that is the program's own finding.
inline constexpr int kNoSystemError = -1;

// Facility, reason, text (null: empty), system error, second code.
int qovl_error(std::uint32_t msgid, std::uint32_t facility, std::uint32_t reason, const char* text,
               int system_error, std::uint32_t second_code, ParamList extra = {});
int qovl_error(std::uint32_t msgid, std::uint32_t facility, std::uint32_t reason, const char* text,
               int system_error, std::uint32_t second_code, std::initializer_list<qovl_param> extra);
// Two coded ids, facility, two texts, reason: start-up reports that name the source module.
int qovl_error_ids(std::uint32_t msgid, std::uint32_t code_a, std::uint32_t code_b, std::uint32_t facility,
                   const char* text1, const char* text2, std::uint32_t reason, ParamList extra = {});
// A text, a reason and two numbers: configuration and file failures.
int qovl_error_text(std::uint32_t msgid, const char* text, std::uint32_t reason, std::int32_t number1,
                    std::int32_t number2, ParamList extra = {});
// The configuration tools' report; the fifth text lands third in the message.
int qovl_error_cfg(std::uint32_t msgid, const char* text1, const char* text2, std::uint32_t reason,
                   const char* text4, const char* text5, ParamList extra = {});
// A peer that claims to be this system: the sender's facility, a text, the address (network
// order), the port and a name.
int qovl_error_source(std::uint32_t msgid, const char* text, std::uint32_t s_addr, std::int32_t port,
                      const char* name, ParamList extra = {});

}  // namespace korvell::user
