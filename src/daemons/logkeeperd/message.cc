#include "daemons/logkeeperd/message.h"

#include "lib/libuser/report.h"

namespace korvell::logkeeper {

Batch build_record(std::uint32_t msgid, std::span<const RecordParam> params, TimePoint now,
                   std::uint32_t process_id) {
    std::size_t length = kHeaderSize;
    for (const auto& param : params)
        length += sizeof(QovlParamHeader) +
                  (param.type == user::ParamType::String ? user::padded_payload(param.text.size()) : 4);

    QovlMsgHeader header{};
    header.length = static_cast<std::uint32_t>(length);
    header.seconds = static_cast<std::uint32_t>(whole_seconds(now));
    header.microseconds = micro_part(now);
    header.identity1 = user::kIdentityWord1;
    header.identity2 = user::kIdentityWord2;
    header.facility = user::kLogkeeperFacility;
    header.process_id = process_id;
    header.message_id = msgid;
    header.param_count = static_cast<std::uint32_t>(params.size());

    Batch out(length);
    wire::ByteWriter writer(out);
    writer.write(header);
    for (const auto& param : params) {
        const bool is_text = param.type == user::ParamType::String;
        const auto size = is_text ? user::padded_payload(param.text.size()) : 4;
        writer.write(QovlParamHeader{static_cast<std::uint32_t>(size), param.name,
                                     static_cast<std::uint32_t>(param.type)});
        if (is_text) {
            writer.text(param.text);
            writer.zeros(size - param.text.size());
        } else {
            writer.le_u32(param.number);
        }
    }
    return out;
}

}  // namespace korvell::logkeeper
