#include "tools/pkttrace/pkttrace.h"

namespace korvell::pkttrace {

namespace {

constexpr std::uint8_t kVerbose = 2;
constexpr std::uint8_t kVeryVerbose = 3;

int fatal(TraceHost& host, const std::string& program, const std::string& text) {
    *host.err << program << ": " << text;
    if (text.empty() || text.back() != '\n')
        *host.err << "\n";
    return 1;
}

}  // namespace

Options read_options(std::span<const std::string> arguments) {
    Options options;
    std::size_t at = 1;
    for (; at < arguments.size(); ++at) {
        const std::string& argument = arguments[at];
        if (argument.empty() || (argument[0] != '-' && argument[0] != '/'))
            break;
        if (argument == "-" || argument == "--") {
            ++at;
            break;
        }
        for (const char letter : std::string_view(argument).substr(1)) {
            if (letter == 'v')
                options.level = kVerbose;
            else if (letter == 'V')
                options.level = kVeryVerbose;
            else
                ++options.unknown_options;
        }
    }
    for (; at < arguments.size(); ++at) {
        if (!options.expression.empty())
            options.expression += ' ';
        options.expression += arguments[at];
    }
    return options;
}

int run_pkttrace(std::span<const std::string> arguments, TraceHost& host) {
    const std::string program =
        arguments.empty() ? std::string("pkttrace") : arguments[0].substr(arguments[0].rfind('/') + 1);
    const Options options = read_options(arguments);
    for (int i = 0; i < options.unknown_options; ++i)
        *host.err << "pkttrace: filter\n";
    if (auto error = host.open(); !error.empty())
        return fatal(host, program, error);
    std::vector<std::uint8_t> compiled;
    if (auto error = host.compile(options.expression, compiled); !error.empty()) {
        host.close();
        return fatal(host, program, error);
    }
    if (auto error = host.set_point(compiled, options.level); !error.empty()) {
        host.close();
        return fatal(host, program, error);
    }
    *host.out << "Tracing packet flow started. Output is in firewall logfile.\nHit RETURN to stop tracing\n";
    host.out->flush();
    host.wait_for_return();
    host.close();
    return 0;
}

}  // namespace korvell::pkttrace
