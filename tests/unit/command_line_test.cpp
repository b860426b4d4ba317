// The command line: one action at most, and a clear refusal of anything else.

#include "command_line.hpp"

#include <gtest/gtest.h>

namespace {

using lumivora::StartAction;

TEST(CommandLine, EachOptionNamesItsAction)
{
    struct Case {
        std::vector<std::string> arguments;
        StartAction action;
    };
    // No arguments is a valid command line and means run. Both spellings of help give the same
    // action.
    const Case cases[] = {
        {{}, StartAction::run},
        {{"--capture"}, StartAction::capture},
        {{"--capture-edit"}, StartAction::capture_edit},
        {{"--force-close"}, StartAction::force_close},
        {{"--help"}, StartAction::help},
        {{"-h"}, StartAction::help},
        {{"--version"}, StartAction::version},
    };
    for (const auto& c : cases) {
        auto parsed = lumivora::parse_command_line(c.arguments);
        // The first case has no arguments, so arguments[0] may only be read after the empty check.
        // The assertion stops the test before a failed result is dereferenced.
        ASSERT_TRUE(parsed) << (c.arguments.empty() ? "" : c.arguments[0]) << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.action) << (c.arguments.empty() ? "(none)" : c.arguments[0]);
    }
}

TEST(CommandLine, RefusesUnknownOptionsAndTwoActions)
{
    struct Case {
        std::vector<std::string> arguments;
        const char* error;
    };
    // Options must match exactly: a missing dash or an attached value is unknown. An empty
    // argument is refused too, not treated as absent, and repeating one option counts as two.
    const Case cases[] = {
        {{"--capure"}, "unknown option --capure"},
        {{"capture"}, "unknown option capture"},
        {{"--capture=now"}, "unknown option --capture=now"},
        {{""}, "unknown option "},
        {{"--capture", "--force-close"}, "only one option at a time"},
        {{"--help", "--help"}, "only one option at a time"},
    };
    for (const auto& c : cases) {
        auto parsed = lumivora::parse_command_line(c.arguments);
        // Each case here has at least one argument, so arguments[0] exists.
        ASSERT_FALSE(parsed) << c.arguments[0];
        EXPECT_EQ(parsed.error(), c.error);
    }
}

TEST(CommandLine, TheHelpNamesEveryOption)
{
    std::string usage = lumivora::usage_text();
    // Only the option names are searched for, so the help's wording and layout may change freely.
    for (const char* option : {"--capture", "--capture-edit", "--force-close", "--help", "--version"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}

} // namespace
