/*
 * Runs the command-line parser on lists of arguments and checks all it hands back: either the
 * parsed flags or an exit status, plus the text written to each of the two streams. Accepted flags
 * print nothing, help goes to the output stream with status 0, and a bad argument puts the usage
 * on the error stream with status 2.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "cli.hpp"

using sorvi::cli::CliArgs;
using sorvi::cli::CliExit;
using sorvi::cli::parse_cli;

namespace {
struct Parsed {
    std::variant<CliArgs, CliExit> result;
    std::string out, err;
};
// args is a copy, so putting the program path in front, where argv[0] sits, leaves the caller's
// list alone; the error test below still uses args[0] for the first real argument.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/sorvi");
    std::ostringstream out, err;
    auto r = parse_cli(args, out, err);
    return {r, out.str(), err.str()};
}
}  // namespace

TEST(Cli, FlagsInAnyOrder) {
    struct Case {
        std::vector<std::string> args;
        CliArgs expected;
    };
    // The empty list stands for a start without flags and must give a default CliArgs.
    const Case cases[] = {
        {{}, {}},
        {{"--debug", "--start-hidden"}, {.start_hidden = true, .debug = true}},
        {{"--start-hidden", "--debug"}, {.start_hidden = true, .debug = true}},
        {{"--no-tray"}, {.no_tray = true}},
        {{"--toggle-transcription"}, {.toggle_transcription = true}},
        {{"--toggle-post-process", "--cancel"}, {.toggle_post_process = true, .cancel = true}},
    };
    for (const auto& c : cases) {
        auto p = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<CliArgs>(p.result)) << p.err;
        EXPECT_EQ(std::get<CliArgs>(p.result), c.expected);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, "");
    }
}

TEST(Cli, HelpGoesToStdoutWithStatusZero) {
    for (const char* flag : {"--help", "-h"}) {
        auto p = parse({flag});
        ASSERT_TRUE(std::holds_alternative<CliExit>(p.result));
        EXPECT_EQ(std::get<CliExit>(p.result).status, 0);
        EXPECT_NE(p.out.find("Gruvo - Speech to Text"), std::string::npos);
        EXPECT_NE(p.out.find("gruvo"), std::string::npos);
        for (const char* text : {"--start-hidden", "Start with the main window hidden", "--no-tray",
                                 "Disable the system tray icon", "--toggle-transcription",
                                 "Toggle transcription on/off (sent to running instance)",
                                 "--toggle-post-process",
                                 "Toggle transcription with post-processing on/off (sent to running instance)",
                                 "--cancel", "Cancel the current operation (sent to running instance)",
                                 "--debug", "Enable debug mode with verbose logging"})
            EXPECT_NE(p.out.find(text), std::string::npos) << text;
        // --version is refused as an argument in the next test, so help must not list it.
        EXPECT_EQ(p.out.find("--version"), std::string::npos);
        EXPECT_EQ(p.err, "");
    }
}

TEST(Cli, ParseErrorsExitTwoOnStderr) {
    // A flag takes no value, so even --debug=true and the empty --cancel= are refused. A valid
    // flag does not excuse what follows it: --debug extra fails as a whole.
    const std::vector<std::vector<std::string>> bad = {
        {"--version"}, {"--bogus"}, {"stray"}, {"--debug", "extra"}, {"--debug=1"}, {"-d"},
        {"--debug=true"}, {"--debug=false"}, {"--start-hidden=true"}, {"--cancel="}, {"--no-tray=yes"}};
    for (const auto& args : bad) {
        auto p = parse(args);
        ASSERT_TRUE(std::holds_alternative<CliExit>(p.result)) << args[0];
        EXPECT_EQ(std::get<CliExit>(p.result).status, 2) << args[0];
        EXPECT_EQ(p.out, "");
        EXPECT_NE(p.err.find("Usage: gruvo"), std::string::npos) << p.err;
    }
}
