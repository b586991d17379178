// filter: loads the packet driver's filter rules and address groups.
#include <string>
#include <vector>

#include "messages/catalogue.h"
#include "tools/drvutil/filter_tool.h"
#include "tools/drvutil/tool_common.h"

int main(int argc, char** argv) {
    using namespace korvell;
    auto host = drvutil::standard_tool_host(msg::facility::DriverUtility);
    const std::vector<std::string> arguments(argv, argv + argc);
    const int code = drvutil::run_filter(arguments, host);
    drvutil::standard_tool_end();
    return code;
}
