// The command dispatcher: name matching, argument decoding, answering once.

#include "command_registry.hpp"
#include "../support/fake_app.hpp"

#include <gtest/gtest.h>

using namespace lumivora;
using nlohmann::json;

namespace {

// Runs the dispatcher against a small table of three commands and checks what comes back through a
// captured answer. send() builds the table, wraps the arguments in a request and dispatches it; a
// command that gets as far as running leaves its name and decoded arguments in `ran`. The tests
// therefore read two things: the answer, and `ran`, which must stay empty when a request was
// refused. The region command is asynchronous, so its answer exists only after app->run_tasks().
struct Fixture : ::testing::Test {
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    std::vector<json> ran; // arguments each test command actually ran with

    CommandTable table()
    {
        // Makes a handler that notes the call and then answers by its name. The handlers hold
        // `this`, so they must not run after the fixture is gone; the name pointers are string
        // literals and stay valid.
        auto record = [this](const char* name) {
            return [this, name](const Args& args, const CommandContext&) -> CommandResult {
                json seen = {{"command", name}};
                if (std::string(name) == "region")
                    seen["args"] = {args.i32("x"), args.i32("y"), args.u32("width"), args.u32("height")};
                if (std::string(name) == "labelled")
                    seen["args"] = {args.text("label")};
                ran.push_back(seen);
                // The call is already in `ran` here, so a failing command still counts as having
                // run.
                if (std::string(name) == "failing")
                    return shell::fail("it went wrong");
                return json(std::string(name) == "labelled" ? json(nullptr) : json("done"));
            };
        };
        // The order of the argument list matters: the decode tests expect the first bad key in
        // this order to decide the rejection.
        return {
            {"labelled", {{"label", decode_text}}, Execution::Synchronous, record("labelled")},
            {"failing", {}, Execution::Synchronous, record("failing")},
            {"region",
             {{"x", decode_i32}, {"y", decode_i32}, {"width", decode_u32}, {"height", decode_u32}},
             Execution::Asynchronous,
             record("region")},
        };
    }

    std::shared_ptr<fakes::Answer> send(const std::string& command, json args = json::object())
    {
        auto answer = std::make_shared<fakes::Answer>();
        shell::InvokeRequest request {command, std::move(args), nullptr, app, fakes::capture_answer(answer)};
        // The table is a temporary that ends with this statement, while a region task runs later,
        // so the task cannot depend on this table object still existing.
        dispatch_command(table(), std::move(request));
        return answer;
    }
};

TEST_F(Fixture, UnknownNamesAreRejectedWithTheirName)
{
    // Near misses of a real name: other case, a trailing space, an empty name and one extra
    // letter. Matching has to be exact, without trimming or prefixes.
    for (const char* name : {"_test_invoke_availability", "Labelled", "labelled ", "", "labelledx"}) {
        auto answer = send(name);
        EXPECT_EQ(answer->count, 1);
        EXPECT_FALSE(answer->resolved);
        EXPECT_EQ(answer->value, "command " + std::string(name) + " not found");
    }
    EXPECT_TRUE(ran.empty());
}

TEST_F(Fixture, MissingKeyNamesKeyAndCommand)
{
    auto answer = send("labelled");
    EXPECT_FALSE(answer->resolved);
    // The outer part names the argument and the command, and the part after the second colon gives
    // the cause.
    EXPECT_EQ(answer->value,
              "invalid args `label` for command `labelled`: command labelled missing required key label");
    EXPECT_TRUE(ran.empty());
}

TEST_F(Fixture, SynchronousCommandAnswersBeforeDispatchReturns)
{
    // The undeclared key `extra` must not cause a rejection.
    auto answer = send("labelled", {{"label", "welcome"}, {"extra", 5}});
    // run_tasks() is not called in this test, so a count of 1 shows that the answer came from
    // within dispatch_command().
    EXPECT_EQ(answer->count, 1);
    EXPECT_TRUE(answer->resolved);
    EXPECT_EQ(answer->value, nullptr);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0]["args"][0], "welcome");
}

TEST_F(Fixture, CommandErrorTextIsTheRejection)
{
    auto answer = send("failing");
    EXPECT_FALSE(answer->resolved);
    EXPECT_EQ(answer->value, "it went wrong");
}

TEST_F(Fixture, AsynchronousCommandAnswersFromItsTask)
{
    // 4294967295 is 2^32 - 1, the largest u32, and would not fit an i32; -20 shows that the sign
    // survives in the signed fields.
    auto answer = send("region", json::parse(R"({"x": -20, "y": 0, "width": 4294967295, "height": 1})"));
    EXPECT_EQ(answer->count, 0) << "answered before the task ran";
    // Exactly one task was queued for the one request.
    EXPECT_EQ(app->run_tasks(), 1u);
    EXPECT_EQ(answer->count, 1);
    EXPECT_TRUE(answer->resolved);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0]["args"], json::parse("[-20, 0, 4294967295, 1]"));
}

struct DecodeCase {
    const char* args;
    const char* rejection; // nullptr: accepted
};

class RegionArguments : public Fixture, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(RegionArguments, DecodeStrictlyInTableOrder)
{
    const DecodeCase& c = GetParam();
    auto answer = send("region", json::parse(c.args));
    // The number of tasks is not checked, so these cases do not fix whether a bad argument is
    // refused before or inside the task.
    app->run_tasks();
    ASSERT_EQ(answer->count, 1);
    if (!c.rejection) {
        EXPECT_TRUE(answer->resolved) << answer->value;
        EXPECT_EQ(ran.size(), 1u);
    } else {
        EXPECT_FALSE(answer->resolved);
        // The whole text is compared, so a change of wording in the decoder breaks these cases.
        EXPECT_EQ(answer->value, c.rejection);
        EXPECT_TRUE(ran.empty()) << "the command ran despite a bad argument";
    }
}

// The accepted rows sit on the limits and the refused ones just past them: 2147483647 passes as
// i32 and 2147483648 does not. A fraction is an invalid type even when whole, as 10.0 is, and 1e3
// is parsed as floating point and shown as 1000.0. An integer out of range is an invalid value
// instead.
INSTANTIATE_TEST_SUITE_P(
    Table, RegionArguments,
    ::testing::Values(
        DecodeCase {R"({"x": 10, "y": 20, "width": 1000, "height": 2147483647})", nullptr},
        DecodeCase {R"({"x": -2147483648, "y": 2147483647, "width": 0, "height": 0})", nullptr},
        DecodeCase {R"({"x": 10.5, "y": 0, "width": 1, "height": 1})",
                    "invalid args `x` for command `region`: invalid type: floating point `10.5`, expected i32"},
        DecodeCase {R"({"x": 10.0, "y": 0, "width": 1, "height": 1})",
                    "invalid args `x` for command `region`: invalid type: floating point `10.0`, expected i32"},
        DecodeCase {R"({"x": 0, "y": 0, "width": 1e3, "height": 1})",
                    "invalid args `width` for command `region`: invalid type: floating point `1000.0`, expected u32"},
        DecodeCase {R"({"x": 0, "y": 0, "width": -1, "height": 1})",
                    "invalid args `width` for command `region`: invalid value: integer `-1`, expected u32"},
        DecodeCase {R"({"x": 0, "y": 0, "width": 4294967296, "height": 1})",
                    "invalid args `width` for command `region`: invalid value: integer `4294967296`, expected u32"},
        DecodeCase {R"({"x": 2147483648, "y": 0, "width": 1, "height": 1})",
                    "invalid args `x` for command `region`: invalid value: integer `2147483648`, expected i32"},
        DecodeCase {R"({"x": -2147483649, "y": 0, "width": 1, "height": 1})",
                    "invalid args `x` for command `region`: invalid value: integer `-2147483649`, expected i32"},
        DecodeCase {R"({"x": "5", "y": 0, "width": 1, "height": 1})",
                    "invalid args `x` for command `region`: invalid type: string \"5\", expected i32"},
        DecodeCase {R"({"x": null, "y": 0, "width": 1, "height": 1})",
                    "invalid args `x` for command `region`: invalid type: null, expected i32"},
        // The first bad key in table order decides, not the order in the object.
        DecodeCase {R"({"height": -1, "width": -1, "y": 0.5, "x": 0})",
                    "invalid args `y` for command `region`: invalid type: floating point `0.5`, expected i32"},
        DecodeCase {R"({"x": 1, "width": 1, "height": 1})",
                    "invalid args `y` for command `region`: command region missing required key y"}));

TEST_F(Fixture, TextArgumentRejectsOtherTypes)
{
    // Scalars are described with their value, containers by kind alone.
    for (auto [args, described] : std::vector<std::pair<json, std::string>> {{{{"label", 5}}, "integer `5`"},
                                                                             {{{"label", true}}, "boolean `true`"},
                                                                             {{{"label", json::array()}}, "sequence"},
                                                                             {{{"label", json::object()}}, "map"}}) {
        auto answer = send("labelled", args);
        EXPECT_EQ(answer->value,
                  "invalid args `label` for command `labelled`: invalid type: " + described + ", expected a string");
    }
    EXPECT_TRUE(ran.empty());
}

TEST(Responder, AnswersOnceAndRejectsWhenDropped)
{
    auto answer = std::make_shared<fakes::Answer>();
    {
        shell::Responder responder = fakes::capture_answer(answer);
        // Copies share one answer, so whichever is used first settles it for both.
        shell::Responder copy = responder;
        copy.resolve(1);
        responder.reject("late");
    }
    // Checked after both copies are destroyed, so neither the late reject nor the destructors may
    // add a second answer.
    EXPECT_EQ(answer->count, 1);
    EXPECT_TRUE(answer->resolved);
    EXPECT_EQ(answer->value, 1);

    auto dropped = std::make_shared<fakes::Answer>();
    {
        shell::Responder responder = fakes::capture_answer(dropped);
    }
    // Dropping the last responder unanswered must itself reject, or the caller would wait forever.
    EXPECT_EQ(dropped->count, 1);
    EXPECT_FALSE(dropped->resolved);
}

} // namespace
