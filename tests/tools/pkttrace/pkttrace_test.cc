#include "tools/pkttrace/pkttrace.h"

#include <gtest/gtest.h>

#include <sstream>

namespace korvell::pkttrace {
namespace {

TEST(PkttraceOptions, LevelsAndTheExpressionFollowTheOptions) {
    struct Case {
        std::vector<std::string> arguments;
        std::uint8_t level;
        std::string expression;
        int unknown;
    } cases[] = {
        {{"pkttrace"}, 1, "", 0},
        {{"pkttrace", "-v", "-V", "tcp", "port", "80"}, 3, "tcp port 80", 0},
        {{"pkttrace", "-Vv", "host", "10.0.0.1"}, 2, "host 10.0.0.1", 0},
        {{"pkttrace", "/vV", "arp"}, 3, "arp", 0},
        {{"pkttrace", "-x", "udp"}, 1, "udp", 1},
        {{"pkttrace", "-xvy", "udp"}, 2, "udp", 2},
        {{"pkttrace", "--", "-v"}, 1, "-v", 0},
    };
    for (const auto& c : cases) {
        const auto options = read_options(c.arguments);
        EXPECT_EQ(options.level, c.level);
        EXPECT_EQ(options.expression, c.expression);
        EXPECT_EQ(options.unknown_options, c.unknown);
    }
}

class Pkttrace : public ::testing::Test {
  protected:
    Pkttrace() {
        host.out = &out;
        host.err = &err;
        host.open = [this] {
            steps.push_back("open");
            return open_error;
        };
        host.compile = [this](const std::string& expression, std::vector<std::uint8_t>& program) {
            steps.push_back("compile " + expression);
            program = {1, 2, 3, 4, 5, 6, 7, 8};
            return compile_error;
        };
        host.set_point = [this](std::span<const std::uint8_t> program, std::uint8_t level) {
            steps.push_back("point " + std::to_string(program.size()) + " " + std::to_string(level));
            return std::string();
        };
        host.wait_for_return = [this] { steps.push_back("wait"); };
        host.close = [this] { steps.push_back("close"); };
    }
    TraceHost host;
    std::ostringstream out, err;
    std::vector<std::string> steps;
    std::string open_error, compile_error;
};

TEST_F(Pkttrace, InstallsTheMonitorAtItsLevelUntilReturnAndAnUnknownOptionStillTraces) {
    EXPECT_EQ(run_pkttrace(std::vector<std::string>{"/usr/bin/pkttrace", "-xVz", "icmp"}, host), 0);
    EXPECT_EQ(steps, (std::vector<std::string>{"open", "compile icmp", "point 8 3", "wait", "close"}));
    EXPECT_EQ(err.str(), "pkttrace: filter\npkttrace: filter\n");
    EXPECT_EQ(out.str(),
              "Tracing packet flow started. Output is in firewall logfile.\nHit RETURN to stop tracing\n");
}

TEST_F(Pkttrace, AnExpressionThatDoesNotCompileEndsWithItsTextAndSendsNothing) {
    compile_error = "syntax error";
    EXPECT_EQ(run_pkttrace(std::vector<std::string>{"/usr/bin/pkttrace", "tcp", "port"}, host), 1);
    EXPECT_EQ(err.str(), "pkttrace: syntax error\n");
    EXPECT_EQ(steps, (std::vector<std::string>{"open", "compile tcp port", "close"}));
    steps.clear();
    err.str("");
    open_error = "RAWPACKET device: Permission denied\n";
    EXPECT_EQ(run_pkttrace(std::vector<std::string>{"pkttrace"}, host), 1);
    EXPECT_EQ(err.str(), "pkttrace: RAWPACKET device: Permission denied\n");
}

}  // namespace
}  // namespace korvell::pkttrace
