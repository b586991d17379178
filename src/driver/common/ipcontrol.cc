#include "driver/common/ipcontrol.h"

#include "driver/common/filter.h"
#include "driver/common/portcheck.h"
#include "platform/wire.h"

namespace korvell::engine {

NtStatus PortControlControl(std::span<const std::uint8_t> input) {
    const auto record = wire::load<PortControlRecord>(input, 0);
    if (!record)
        return NtStatus::InfoLengthMismatch;
    return PortControlRequest(*record) == PortResult::Done ? NtStatus::Success : NtStatus::Unsuccessful;
}

NtStatus FilterAddControl(std::span<const std::uint8_t> input) {
    const auto record = wire::load<FilterRecord>(input, 0);
    if (!record || input.size() != sizeof(FilterRecord))
        return NtStatus::InfoLengthMismatch;
    return FilterAdd(*record) == FilterResult::Done ? NtStatus::Success : NtStatus::Unsuccessful;
}

NtStatus GroupAddControl(std::span<const std::uint8_t> input) {
    const auto record = wire::load<GroupRecord>(input, 0);
    if (!record || input.size() != sizeof(GroupRecord))
        return NtStatus::InfoLengthMismatch;
    return GroupAdd(*record) == FilterResult::Done ? NtStatus::Success : NtStatus::Unsuccessful;
}

NtStatus FilterSwitchControl(FilterSwitch request) {
    switch (request) {
        case FilterSwitch::FlushFilters:
            FilterFlush();
            break;
        case FilterSwitch::FlushGroups:
            GroupFlush();
            break;
        case FilterSwitch::EnableFrag:
        case FilterSwitch::DisableFrag:
            FilterSetFragments(request == FilterSwitch::EnableFrag);
            break;
        case FilterSwitch::EnableRst:
        case FilterSwitch::DisableRst:
            FilterSetResetMatchesAck(request == FilterSwitch::EnableRst);
            break;
    }
    return NtStatus::Success;
}

}  // namespace korvell::engine
