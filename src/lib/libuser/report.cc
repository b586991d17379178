// The error calls: each lays its fixed parameters in their fixed order and appends the caller's.
#include "lib/libuser/report.h"

#include <array>

#include "messages/catalogue.h"

namespace korvell::user {

namespace {

namespace param = msg::param;

int send_with(std::uint32_t msgid, ParamList fixed, ParamList extra) {
    BuildBuffer buffer;
    auto heap = qovl_build_message(msgid, buffer, fixed, extra, qovl_facility());
    return qovl_send(message_bytes(buffer, heap));
}

ParamList as_list(std::initializer_list<qovl_param> params) {
    return {params.begin(), params.size()};
}

}  // namespace

int qovl_error(std::uint32_t msgid, std::uint32_t facility, std::uint32_t reason, const char* text,
               int system_error, std::uint32_t second_code, ParamList extra) {
    const std::array fixed{
        arg::facility(param::Facility, facility),
        arg::reason(param::Reason, reason),
        arg::text(param::Object, text),
        arg::error_number(param::SystemError, system_error),
        arg::second_code(param::SecondCode, second_code),
    };
    return send_with(msgid, fixed, extra);
}

int qovl_error(std::uint32_t msgid, std::uint32_t facility, std::uint32_t reason, const char* text,
               int system_error, std::uint32_t second_code, std::initializer_list<qovl_param> extra) {
    return qovl_error(msgid, facility, reason, text, system_error, second_code, as_list(extra));
}

int qovl_error_ids(std::uint32_t msgid, std::uint32_t code_a, std::uint32_t code_b, std::uint32_t facility,
                   const char* text1, const char* text2, std::uint32_t reason, ParamList extra) {
    const std::array fixed{
        arg::typed(param::CodeA, ParamType::Code14, code_a),
        arg::typed(param::CodeB, ParamType::Code15, code_b),
        arg::facility(param::Facility, facility),
        arg::text(param::Text1, text1),
        arg::text(param::Text2, text2),
        arg::reason(param::Reason, reason),
    };
    return send_with(msgid, fixed, extra);
}

int qovl_error_text(std::uint32_t msgid, const char* text, std::uint32_t reason, std::int32_t number1,
                    std::int32_t number2, ParamList extra) {
    const std::array fixed{
        arg::text(param::Text, text),
        arg::reason(param::Reason, reason),
        arg::integer(param::Number1, number1),
        arg::integer(param::Number2, number2),
    };
    return send_with(msgid, fixed, extra);
}

int qovl_error_cfg(std::uint32_t msgid, const char* text1, const char* text2, std::uint32_t reason,
                   const char* text4, const char* text5, ParamList extra) {
    const std::array fixed{
        arg::text(param::CfgText1, text1), arg::text(param::CfgText2, text2),
        arg::text(param::CfgText5, text5), arg::reason(param::Reason, reason),
        arg::text(param::CfgText4, text4),
    };
    return send_with(msgid, fixed, extra);
}

int qovl_error_source(std::uint32_t msgid, const char* text, std::uint32_t s_addr, std::int32_t port,
                      const char* name, ParamList extra) {
    const std::array fixed{
        arg::facility(param::Reporter, qovl_facility()),
        arg::text(param::CfgText1, text),
        arg::address(param::Address, s_addr),
        arg::integer(param::Port, port),
        arg::text(param::HostName, name),
    };
    return send_with(msgid, fixed, extra);
}

}  // namespace korvell::user
