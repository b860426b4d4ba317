// Semantic versions as the app's update check and the server's choice of the
// newest release both read and order them: one table of cases.

#include "lumivora/semver.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using lumivora::common::parse_semver;
using lumivora::common::precedence;
using lumivora::common::SemVer;

// How a table entry relates to the entries before it. The order of the table therefore carries
// meaning: a version put in the wrong place changes the expected rank of what follows.
enum class Rank {
    newer,   // above every version listed before it
    same,    // equal in precedence to the version listed just before it
    refused, // not a version
};

// The expected result of parsing, field by field. Identifiers are split at the dots and kept as
// text: `10.20.30-alpha-2.x-y.0+build.007` gives `alpha-2`, `x-y`, `0` and then `build`, `007`. A
// hyphen inside an identifier doesn't split it, and the zeros of `007` survive.
struct Parts {
    // 64 bits each, so 18446744073709551615 is the largest number accepted, and one more is
    // refused.
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;
};

// One row of the table. The last two members have defaults, so that a row which only checks the
// order needs just its text and rank.
struct Case {
    std::string text;
    Rank rank;
    // Searched for inside the error text. An empty string is found in any text, so a refused row
    // has to fill this in to check the reason.
    std::string refusal = {};        // part of the reason, for a refused text
    std::optional<Parts> parts = {}; // what it is read as, where that is checked
};

// Versions in increasing precedence, then refused texts.
const std::vector<Case> cases = {
    {"0.0.0", Rank::newer, {}, Parts {0, 0, 0, {}, {}}},
    {"1.0.0-0", Rank::newer},
    {"1.0.0-2", Rank::newer},
    {"1.0.0-10", Rank::newer},
    // Numeric identifiers have no size limit: compared by their digits.
    {"1.0.0-18446744073709551616", Rank::newer},
    {"1.0.0-99999999999999999999", Rank::newer},
    // Numbers before text; text in ASCII order ('-' < 'A' < 'a').
    {"1.0.0---", Rank::newer, {}, Parts {1, 0, 0, {"--"}, {}}},
    {"1.0.0-A", Rank::newer},
    {"1.0.0-a", Rank::newer},
    {"1.0.0-alpha", Rank::newer},
    {"1.0.0-alpha.1", Rank::newer},
    {"1.0.0-alpha.beta", Rank::newer},
    {"1.0.0-beta", Rank::newer},
    {"1.0.0-beta.2", Rank::newer},
    {"1.0.0-beta.11", Rank::newer},
    {"1.0.0-rc.1", Rank::newer},
    {"1.0.0-rc.1+x", Rank::same},
    {"1.0.0-rc.1+zzz", Rank::same},
    // A release comes after its pre-releases; build metadata never counts.
    {"1.0.0", Rank::newer},
    {"1.0.0+1", Rank::same},
    {"1.0.0+01", Rank::same, {}, Parts {1, 0, 0, {}, {"01"}}},
    {"1.0.0+2", Rank::same},
    {"1.0.0+10", Rank::same},
    {"1.0.0+a", Rank::same},
    {"1.0.0+a.1", Rank::same},
    {"1.0.0+b", Rank::same},
    {"1.0.0+build.5", Rank::same},
    {"1.8.8", Rank::newer},
    {"1.8.9-rc.1", Rank::newer, {}, Parts {1, 8, 9, {"rc", "1"}, {}}},
    {"1.8.9-rc.1+build.9", Rank::same},
    {"1.8.9", Rank::newer, {}, Parts {1, 8, 9, {}, {}}},
    // A server offering one of these to a 1.8.9 offers no update.
    {"1.8.9+build.1", Rank::same, {}, Parts {1, 8, 9, {}, {"build", "1"}}},
    {"1.8.9+zzz.999", Rank::same},
    {"1.8.9+0", Rank::same},
    {"1.8.9+a", Rank::same},
    {"1.8.9+b", Rank::same},
    {"1.8.10", Rank::newer},
    {"1.8.10+build.1", Rank::same},
    {"1.9.0-beta.1", Rank::newer, {}, Parts {1, 9, 0, {"beta", "1"}, {}}},
    {"1.9.0", Rank::newer},
    {"1.10.0", Rank::newer},
    {"2.0.0", Rank::newer},
    {"2.0.0+20240501", Rank::same, {}, Parts {2, 0, 0, {}, {"20240501"}}},
    {"2.0.0+build.5", Rank::same},
    {"2.1.0", Rank::newer},
    {"2.1.1", Rank::newer},
    {"10.0.0", Rank::newer},
    {"10.20.30-alpha-2.x-y.0+build.007",
     Rank::newer,
     {},
     Parts {10, 20, 30, {"alpha-2", "x-y", "0"}, {"build", "007"}}},
    {"18446744073709551615.0.1", Rank::newer, {}, Parts {18446744073709551615ull, 0, 1, {}, {}}},

    {"", Rank::refused, "empty"},
    {"1", Rank::refused, "unexpected end of input after the major number"},
    {"1.2", Rank::refused, "unexpected end of input after the minor number"},
    {"1.8", Rank::refused, "unexpected end of input after the minor number"},
    {"1.2.3.4", Rank::refused, "'.' at position 5 after the patch number"},
    {"1.8.9.1", Rank::refused, "'.' at position 5 after the patch number"},
    {"v1.2.3", Rank::refused, "'v' at position 0 while reading the major number"},
    {"v1.0.0", Rank::refused, "'v' at position 0 while reading the major number"},
    {" 1.2.3", Rank::refused, "' ' at position 0"},
    {"1.2.3 ", Rank::refused, "' ' at position 5"},
    {"..", Rank::refused, "'.' at position 0 while reading the major number"},
    {"../1.0.0", Rank::refused, "'.' at position 0 while reading the major number"},
    {"1.0.0/..", Rank::refused, "'/' at position 5 after the patch number"},
    {"1.-2.3", Rank::refused, "'-' at position 2 while reading the minor number"},
    {"01.2.3", Rank::refused, "the major number has a leading zero"},
    {"01.8.9", Rank::refused, "the major number has a leading zero"},
    {"1.02.3", Rank::refused, "the minor number has a leading zero"},
    {"1.2.03", Rank::refused, "the patch number has a leading zero"},
    {"18446744073709551616.0.0", Rank::refused, "the major number is larger than 64 bits can hold"},
    {"99999999999999999999.0.0", Rank::refused, "the major number is larger than 64 bits can hold"},
    {"1.2.3-", Rank::refused, "an empty identifier in the pre-release"},
    {"1.8.9-", Rank::refused, "an empty identifier in the pre-release"},
    {"1.2.3-beta..1", Rank::refused, "an empty identifier in the pre-release"},
    {"1.2.3-01", Rank::refused, "the numeric identifier 01 in the pre-release has a leading zero"},
    {"1.8.9-01", Rank::refused, "the numeric identifier 01 in the pre-release has a leading zero"},
    {"1.2.3-beta_1", Rank::refused, "'_' at position 10 in the pre-release"},
    {"1.2.3+", Rank::refused, "an empty identifier in the build metadata"},
    {"1.8.9+", Rank::refused, "an empty identifier in the build metadata"},
    {"1.2.3+a..b", Rank::refused, "an empty identifier in the build metadata"},
    {"1.2.3+a+b", Rank::refused, "'+' at position 7 in the build metadata"},
    {"1.2.3+build_1", Rank::refused, "'_' at position 11 in the build metadata"},
};

// Works in two passes. The first parses each text, checks refusals and parts, and gives each
// accepted version a number; the second compares all accepted versions with each other and expects
// the order of those numbers. A failed `ASSERT` in the first pass ends the test, so the second
// never starts from a half-built list.
TEST(SemVer, OneTableOfVersionsAndTheirOrder)
{
    std::vector<std::pair<std::string, int>> ranked; // each version with its precedence rank
    int rank = 0;
    for (const Case& c : cases) {
        // Names the row in any failure below. The quotes make an empty text or a space at either
        // end visible.
        SCOPED_TRACE("\"" + c.text + "\"");
        auto version = parse_semver(c.text);
        if (c.rank == Rank::refused) {
            ASSERT_FALSE(version.ok());
            EXPECT_NE(version.error().find(c.refusal), std::string::npos) << version.error();
            // A refused text gets no number and stays out of the comparisons.
            continue;
        }
        ASSERT_TRUE(version.ok()) << version.error();
        // Writing the version out again must give the same text, build metadata included. This
        // applies to each accepted row, also to those without `parts`.
        EXPECT_EQ(lumivora::common::to_string(*version), c.text);
        if (c.parts) {
            EXPECT_EQ(version->major, c.parts->major);
            EXPECT_EQ(version->minor, c.parts->minor);
            EXPECT_EQ(version->patch, c.parts->patch);
            // Compared as text, so a lost zero or a wrong split shows up here even where the
            // precedence would come out the same.
            EXPECT_EQ(version->pre_release, c.parts->pre_release);
            EXPECT_EQ(version->build, c.parts->build);
        }
        // `same` takes over the number of the row before it, and the first accepted row has none.
        ASSERT_TRUE(c.rank == Rank::same ? !ranked.empty() : true) << "the first version cannot be `same`";
        // Only `newer` raises the number. `1.0.0-rc.1` gets 16, its two variants with build
        // metadata keep 16, and `1.0.0` gets 17.
        if (c.rank == Rank::newer)
            ++rank;
        ranked.emplace_back(c.text, rank);
    }

    // Every pair, both ways round.
    for (const auto& [a_text, a_rank] : ranked) {
        // Dereferenced without a check, because each text in `ranked` was parsed successfully in
        // the first pass.
        SemVer a = *parse_semver(a_text);
        // Starts from the beginning again, so each pair is met in both orders and each version is
        // also compared with itself. Neighbours alone would not show an ordering that contradicts
        // itself further apart.
        for (const auto& [b_text, b_rank] : ranked) {
            SemVer b = *parse_semver(b_text);
            // The numbers give the expected answer: `1.0.0-rc.1+x` against `1.0.0` is 16 against
            // 17, so less, and greater the other way round. `1.0.0` against `1.0.0+1` is 17
            // against 17 and must be equal, although the two texts differ.
            EXPECT_TRUE(precedence(a, b) == (a_rank <=> b_rank)) << a_text << " against " << b_text;
        }
    }
}

} // namespace
