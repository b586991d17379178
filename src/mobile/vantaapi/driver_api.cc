// The adapter, port-control and statistics exports.
#include "mobile/vantaapi/library.h"
#include "mobile/vantaapi/trace.h"

namespace korvell::vantaapi {

namespace {
constexpr unsigned kTraceNextAdapter = 518, kTraceAdapterList = 560, kTraceSetType = 540, kTraceGetType = 541,
                   kTraceAddPort = 542, kTraceRemovePort = 543, kTraceNextPort = 544, kTracePortList = 565,
                   kTraceDriverStatistics = 516, kTraceClearDriverStatistics = 517, kTraceStatistics = 519,
                   kTraceClearStatistics = 520;

}  // namespace

unsigned VantaGetNextAdapter(VantaAdapter* adapter) {
    if (const unsigned gate = pass_reader_gate({adapter}); gate != rc::Success)
        return gate;
    trace_api(kTraceNextAdapter);
    return library().driver.next_adapter(*adapter);
}

unsigned VantaGetAdapterList(VantaAdapter* buffer, unsigned* size) {
    if (const unsigned gate = pass_reader_gate({size}); gate != rc::Success)
        return gate;
    trace_api(kTraceAdapterList);
    return library().driver.adapter_list(buffer, size);
}

unsigned VantaSetPortControlType(VantaPortControlType type) {
    if (const unsigned gate = pass_reader_gate(); gate != rc::Success)
        return gate;
    trace_api(kTraceSetType, {static_cast<long>(type)});
    return library().driver.set_port_type(type);
}

unsigned VantaGetPortControlType(VantaPortControlType* type) {
    if (const unsigned gate = pass_reader_gate({type}); gate != rc::Success)
        return gate;
    trace_api(kTraceGetType);
    return library().driver.port_type(*type);
}

unsigned VantaAddPortControl(VantaPortControl* entry) {
    if (const unsigned gate = pass_reader_gate({entry}); gate != rc::Success)
        return gate;
    trace_api(kTraceAddPort, {static_cast<long>(entry->protocol), static_cast<long>(entry->port)});
    return library().driver.add_port(*entry);
}

unsigned VantaRemovePortControl(VantaPortControl* entry) {
    if (const unsigned gate = pass_reader_gate({entry}); gate != rc::Success)
        return gate;
    trace_api(kTraceRemovePort, {static_cast<long>(entry->protocol), static_cast<long>(entry->port)});
    return library().driver.remove_port(*entry);
}

unsigned VantaGetNextPortControl(VantaPortControl* entry) {
    if (const unsigned gate = pass_reader_gate({entry}); gate != rc::Success)
        return gate;
    trace_api(kTraceNextPort, {static_cast<long>(entry->protocol), static_cast<long>(entry->port)});
    return library().driver.next_port(*entry);
}

unsigned VantaGetPortControlList(VantaPortControl* buffer, unsigned* size) {
    if (const unsigned gate = pass_reader_gate({size}); gate != rc::Success)
        return gate;
    trace_api(kTracePortList);
    return library().driver.port_list(buffer, size);
}

unsigned VantaGetDriverStatistics(VantaDriverStatistics* statistics) {
    if (const unsigned gate = pass_reader_gate({statistics}); gate != rc::Success)
        return gate;
    trace_api(kTraceDriverStatistics);
    return library().driver.driver_statistics(*statistics);
}

unsigned VantaClearDriverStatistics() {
    if (const unsigned gate = pass_reader_gate(); gate != rc::Success)
        return gate;
    trace_api(kTraceClearDriverStatistics);
    return library().driver.clear_driver_statistics();
}

unsigned VantaGetStatistics(VantaAdapter* adapter, VantaAdapterStatus* status) {
    if (const unsigned gate = pass_reader_gate({adapter, status}); gate != rc::Success)
        return gate;
    trace_api(kTraceStatistics, {static_cast<long>(adapter->id), std::string(adapter->name)});
    return library().driver.statistics(*adapter, *status);
}

unsigned VantaClearStatistics(VantaAdapter* adapter) {
    if (const unsigned gate = pass_reader_gate({adapter}); gate != rc::Success)
        return gate;
    trace_api(kTraceClearStatistics, {static_cast<long>(adapter->id), std::string(adapter->name)});
    return library().driver.clear_statistics(*adapter);
}

}  // namespace korvell::vantaapi
