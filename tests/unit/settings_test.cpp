// The user settings store, its two commands and the settings window.

#include "command_registry.hpp"
#include "core/settings.hpp"
#include "../support/fake_app.hpp"
#include "../support/scratch_home.hpp"
#include "ui/settings_window.hpp"
#include "ui/shortcuts.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace lumivora;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

// The four original members first, as older versions wrote them.
const std::string default_file = "{\n"
                                 "  \"show_toast\": true,\n"
                                 "  \"upload_enabled\": true,\n"
                                 "  \"screenshot_format\": \"png\",\n"
                                 "  \"global_hotkey\": \"Ctrl+Shift+P\",\n"
                                 "  \"theme\": \"light\",\n"
                                 "  \"font_size\": \"medium\",\n"
                                 "  \"launch_on_startup\": false,\n"
                                 "  \"enable_logging\": false,\n"
                                 "  \"update_check\": true\n"
                                 "}";

// A file of the form older versions write: the four members only.
const std::string four_member_file = "{\n"
                                     "  \"show_toast\": false,\n"
                                     "  \"upload_enabled\": false,\n"
                                     "  \"screenshot_format\": \"png\",\n"
                                     "  \"global_hotkey\": \"Alt+S\"\n"
                                     "}";

// Holds the same nine values as default_file, but as a parsed object. nlohmann::json compares
// objects without regard to the order members were written in, so checks against this one cover
// names and values, while checks against default_file also cover order and spacing. Tests copy it
// and change a member or two to build their payloads.
const json default_object
    = {{"show_toast", true},  {"upload_enabled", true}, {"screenshot_format", "png"}, {"global_hotkey", "Ctrl+Shift+P"},
       {"theme", "light"},    {"font_size", "medium"},  {"launch_on_startup", false}, {"enable_logging", false},
       {"update_check", true}};

// A scratch configuration folder; the settings folder inside it does not
// exist until a test makes it.
struct Settings : ::testing::Test {
    // Members are initialised in the order they are declared, and root, config, folder and file
    // are each built from the one before, so scratch has to stay first and the rest in this
    // sequence.
    testsupport::ScratchHome scratch {"settings"};
    const fs::path root = scratch.path();
    fs::path config = root / "config";
    fs::path folder = config / "Lumivora";
    fs::path file = folder / "settings.json";
    // One fake shell serves all commands of a test, so shortcuts, windows and refusals carry over
    // from one send to the next. Tests put names into its refuse set to make the shell turn
    // something down: a key combination, "launch_at_login", "build" or "focus".
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();

    void SetUp() override
    {
        // Only the outer folder is made here. Loading creates the inner settings folder by itself,
        // but an update is rejected while it is missing, so making it here would hide that
        // difference.
        fs::create_directories(config);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }

    // Makes the settings folder if needed and replaces the whole file. The stream is a temporary,
    // so it is flushed and closed at the end of the statement, before the code under test opens
    // the file. Binary mode keeps carriage returns and trailing blanks exactly as given.
    void write(const std::string& text)
    {
        fs::create_directories(folder);
        std::ofstream(file, std::ios::binary) << text;
    }
    // Returns the file byte for byte. A file that cannot be opened gives an empty string, the same
    // as an empty file, so tests that care about absence ask fs::exists instead.
    std::string read() const
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Lists every entry, including hidden and temporary ones, which is how a leftover from a save
    // would show. The iterator throws when the folder does not exist, and its order is
    // unspecified, so the result suits a comparison with a single name but not with a longer list.
    std::vector<std::string> folder_entries() const
    {
        std::vector<std::string> names;
        for (auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        return names;
    }
    // Runs one command through the real command table. The window is new on each call while app is
    // shared, so anything recorded on the window is lost afterwards. The answer is inspected as
    // soon as this returns, which relies on the command having answered by then: resolved tells
    // success from rejection, and value holds the result or the error.
    std::shared_ptr<fakes::Answer> send(const std::string& command, json args = json::object())
    {
        auto answer = std::make_shared<fakes::Answer>();
        auto window = std::make_shared<fakes::FakeWindow>(*app, "settings");
        dispatch_command(command_table(), {command, std::move(args), window, app, fakes::capture_answer(answer)});
        return answer;
    }
    // The exact output of a load that falls back to the defaults and can create the folder. Tests
    // compare it whole, so an extra or missing line in the logging fails them.
    std::string defaults_log() const
    {
        return "Generating default settings\nDirectory ensured: " + folder.string() + "\n";
    }
};

TEST_F(Settings, PathFollowsTheConfigurationFolder)
{
    EXPECT_EQ(core::settings_path(), config / "Lumivora" / "settings.json");
    // The path is worked out again on each call, so a change to the environment takes effect at
    // once. With this variable gone, the .config folder below HOME is used, and HOME is the
    // scratch root here.
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(core::settings_path(), root / ".config" / "Lumivora" / "settings.json");

    // Without any known folder the working directory stands in.
    std::string home = root.string();
    unsetenv("HOME");
    EXPECT_EQ(core::settings_path(), fs::path(".") / "Lumivora" / "settings.json");
    // The environment belongs to the whole process, so HOME is put back before the fixture is torn
    // down. XDG_CONFIG_HOME needs no such step because SetUp sets it again for each test.
    setenv("HOME", home.c_str(), 1);
}

TEST_F(Settings, WrittenFormIsTwoSpacePrettyPrintInFieldOrder)
{
    EXPECT_EQ(core::serialize_user_settings({}), default_file);

    // The values are matched to fields by position: toast, upload, format, hotkey, theme, font
    // size, startup, logging, update check. A field inserted among them would shift the rest. The
    // two texts carry a quote, a backslash, a newline, a tab and non-ASCII letters to exercise the
    // escaping.
    core::UserSettings odd {false, true, "quote\" back\\slash\nline\ttab", "Größe ✓", "dark", "small", true,
                            true,  false};
    // An ordered_json keeps "zeta" ahead of "alpha". A plain json object would sort the names, and
    // the expected text below would no longer match.
    odd.others = nlohmann::ordered_json::parse(R"({"zeta": [1, 2], "alpha": {"b": null}})");
    // Unknown members follow the nine known ones and are indented by the same two spaces per
    // level. Control characters, quotes and backslashes are escaped, while UTF-8 text is written
    // as it is.
    EXPECT_EQ(core::serialize_user_settings(odd), "{\n"
                                                  "  \"show_toast\": false,\n"
                                                  "  \"upload_enabled\": true,\n"
                                                  "  \"screenshot_format\": \"quote\\\" back\\\\slash\\nline\\ttab\",\n"
                                                  "  \"global_hotkey\": \"Größe ✓\",\n"
                                                  "  \"theme\": \"dark\",\n"
                                                  "  \"font_size\": \"small\",\n"
                                                  "  \"launch_on_startup\": true,\n"
                                                  "  \"enable_logging\": true,\n"
                                                  "  \"update_check\": false,\n"
                                                  "  \"zeta\": [\n"
                                                  "    1,\n"
                                                  "    2\n"
                                                  "  ],\n"
                                                  "  \"alpha\": {\n"
                                                  "    \"b\": null\n"
                                                  "  }\n"
                                                  "}");
    // What is written reads back unchanged.
    auto back = core::parse_user_settings(core::serialize_user_settings(odd));
    // This has to be an ASSERT: the next line dereferences the result, which only holds settings
    // when parsing succeeded.
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, odd);
}

TEST_F(Settings, NoFileYieldsTheDefaultsWrittenInFull)
{
    // Loading therefore has to create both missing levels, the configuration folder and the
    // settings folder within it.
    fs::remove_all(config); // not even the configuration folder exists
    testing::internal::CaptureStdout();
    auto answer = send("get_user_settings");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), defaults_log());

    EXPECT_TRUE(answer->resolved);
    EXPECT_EQ(answer->value, default_object);
    EXPECT_EQ(read(), default_file);
    // Ten newlines are one after the opening brace and one after each of the nine members. The
    // closing brace ends the file without one.
    EXPECT_EQ(std::count(default_file.begin(), default_file.end(), '\n'), 10); // none after the brace
    EXPECT_EQ(folder_entries(), std::vector<std::string> {"settings.json"});
}

TEST_F(Settings, MalformedFilesAreReplacedByTheDefaults)
{
    // The braces are left out so that each case can wrap, repeat or break the object in its own
    // way. All four values differ from the defaults, so a file accepted by mistake would show up
    // in the comparison with default settings.
    const std::string valid_body
        = R"("show_toast": false, "upload_enabled": false, "screenshot_format": "jpg", "global_hotkey": "Alt+S")";
    struct Case {
        const char* what;
        std::string text;
    };
    // The first four members are required, must have the right type and may appear only once, even
    // when the repeated value is the same. A plain nlohmann parse would keep the last duplicate
    // and skip a byte-order mark, so those cases show that the loader is stricter than the
    // library's default.
    for (
        const Case& c : {
            // In the case cut short, 40 characters are the brace and show_toast with its value
            // (22), the quoted name upload_enabled (16), a colon and a space, so the text stops
            // just before a value. In the UTF-8 case, C3 announces a two-byte character but 28 is
            // not a continuation byte.
            Case {"missing member", R"({"show_toast": false, "upload_enabled": false, "screenshot_format": "jpg"})"},
            Case {
                "boolean given as text",
                R"({"show_toast": "false", "upload_enabled": false, "screenshot_format": "jpg", "global_hotkey": "A"})"},
            Case {"boolean given as number",
                  R"({"show_toast": false, "upload_enabled": 0, "screenshot_format": "jpg", "global_hotkey": "A"})"},
            Case {"text given as null",
                  R"({"show_toast": false, "upload_enabled": false, "screenshot_format": null, "global_hotkey": "A"})"},
            Case {
                "text given as array",
                R"({"show_toast": false, "upload_enabled": false, "screenshot_format": "jpg", "global_hotkey": ["A"]})"},
            Case {"member given twice", "{" + valid_body + R"(, "show_toast": true})"},
            Case {"member given twice, same value", "{" + valid_body + R"(, "global_hotkey": "Alt+S"})"},
            Case {"second object", "{" + valid_body + "}\n{" + valid_body + "}"},
            Case {"trailing text", "{" + valid_body + "} x"},
            Case {"trailing comma", "{" + valid_body + ",}"},
            Case {"byte-order mark", "\xEF\xBB\xBF{" + valid_body + "}"},
            Case {"empty file", ""},
            Case {"white space only", " \n\t\n"},
            Case {"cut short mid-write", ("{" + valid_body + "}").substr(0, 40)},
            Case {"array instead of object", "[" + valid_body + "]"},
            Case {"text instead of object", R"("settings")"},
            Case {"comment", "/* mine */ {" + valid_body + "}"},
            Case {"invalid UTF-8 in a text",
                  "{\"show_toast\": false, \"upload_enabled\": false, \"screenshot_format\": \"\xC3\x28\", "
                  "\"global_hotkey\": \"A\"}"},
        }) {
        // The pass before left the default file behind, so each pass must write its own text for
        // the fallback to be tested again.
        write(c.text);
        testing::internal::CaptureStdout();
        core::UserSettings loaded = core::load_user_settings();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(loaded, core::UserSettings {}) << c.what;
        EXPECT_EQ(read(), default_file) << c.what;
        // A malformed file gives the same log as a missing one, so the output does not say what
        // was wrong with it.
        EXPECT_EQ(out, defaults_log()) << c.what;
    }
}

TEST_F(Settings, AcceptedFilesAreReadAsTheyAreAndLeftAlone)
{
    // The five later fields are not given and keep their defaults, which is also what files
    // holding just the first four members must yield.
    core::UserSettings mine {false, false, "jpg", "Alt+S"};
    struct Case {
        const char* what;
        std::string text;
    };
    for (const Case& c : {
             // The first case holds all nine members. The reordered and the tab-indented cases
             // hold only the first four, so they also check that later members may be absent.
             // White space around the object is accepted, unlike the trailing text or second
             // object of the malformed cases.
             Case {"as written", core::serialize_user_settings(mine)},
             Case {"one line, other order",
                   R"({"global_hotkey":"Alt+S","screenshot_format":"jpg","upload_enabled":false,"show_toast":false})"},
             Case {"trailing blank lines", core::serialize_user_settings(mine) + "\n\n   \n\t\n"},
             Case {"carriage returns and tabs",
                   "\r\n{\r\n\t\"show_toast\" :false,\r\n\t\"upload_enabled\": false ,\r\n\t\"screenshot_format\": "
                   "\"jpg\",\r\n\t\"global_hotkey\": \"Alt+S\"\r\n}\r\n"},
         }) {
        write(c.text);
        testing::internal::CaptureStdout();
        core::UserSettings loaded = core::load_user_settings();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what;
        EXPECT_EQ(loaded, mine) << c.what;
        // Comparing bytes rather than parsed values shows that spacing, member order and line
        // endings also stay as the user had them.
        EXPECT_EQ(read(), c.text) << c.what << ": a valid file is not rewritten";
    }
}

TEST_F(Settings, LaterMembersThatCannotBeUsedTakeTheirDefaultsAndUnknownOnesAreKept)
{
    // One odd later value must not cost the user the rest of the file.
    write(R"({"theme": "purple", "show_toast": false, "upload_enabled": false, "token": null,
              "font_size": 3, "update_check": "no", "launch_on_startup": true, "launch_on_startup": false,
              "screenshot_format": "jpg", "global_hotkey": "Alt+S", "nested": {"a": 1, "a": 2}})");
    // Empty output is the sign that the fallback was not taken: these faults lie in the later
    // members, not in the four required ones.
    testing::internal::CaptureStdout();
    core::UserSettings loaded = core::load_user_settings();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The theme "purple" becomes light, font_size 3 becomes medium and update_check "no" becomes
    // true. The repeated launch_on_startup comes out false, which is both its last value and its
    // default, so this test does not tell the two apart.
    core::UserSettings expected {false, false, "jpg", "Alt+S"};
    // Within an unknown member the last duplicate wins, so {"a": 1, "a": 2} is kept as {"a": 2}.
    // The unknown members also stay in the order of the file, token before nested.
    expected.others = nlohmann::ordered_json::parse(R"({"token": null, "nested": {"a": 2}})");
    EXPECT_EQ(loaded, expected) << core::serialize_user_settings(loaded);
}

TEST_F(Settings, AFileOfTheOlderFourMemberFormIsReadAndKept)
{
    write(four_member_file);
    testing::internal::CaptureStdout();
    auto got = send("get_user_settings");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The answer is complete although the file is not: the five members it lacks are filled in
    // with their defaults for the page and are not written back.
    json expected = default_object;
    expected["show_toast"] = false;
    expected["upload_enabled"] = false;
    expected["global_hotkey"] = "Alt+S";
    EXPECT_EQ(got->value, expected);
    EXPECT_EQ(read(), four_member_file) << "reading does not rewrite it";
}

TEST_F(Settings, UnknownMembersOfANewerFileSurviveAnUpdate)
{
    write(R"({"show_toast": true, "upload_enabled": false, "screenshot_format": "png", "global_hotkey": "Ctrl+Shift+P",
              "future_option": 7, "theme": "dark", "future_list": ["a"]})");
    auto got = send("get_user_settings");
    EXPECT_EQ(got->value["upload_enabled"], false);
    EXPECT_EQ(got->value["theme"], "dark");
    EXPECT_FALSE(got->value.contains("future_option")) << "the page is not handed what it does not know";

    // The payload has no future members, so the ones that survive must come from the file already
    // on disk. An update that wrote only what the page sent would lose them.
    auto updated = send("update_user_settings", {{"newSettings", default_object}});
    EXPECT_TRUE(updated->resolved) << updated->value;
    std::string expected = default_file;
    // Replaces the final newline and brace, two characters, with a comma, the unknown members and
    // a new ending. They come after the nine known members even though theme stood between them in
    // the file. The theme is light again because the payload says so.
    expected.replace(expected.rfind("\n}"), 2, ",\n  \"future_option\": 7,\n  \"future_list\": [\n    \"a\"\n  ]\n}");
    EXPECT_EQ(read(), expected);
}

TEST_F(Settings, EveryMemberThePageSendsIsStoredAndReadBack)
{
    write(default_file);
    // What the page sends; members the core does not know are not stored.
    json payload = json::parse(R"({"show_toast": false, "upload_enabled": false, "screenshot_format": "png",
        "global_hotkey": "Ctrl+Shift+P", "theme": "dark", "font_size": "large", "launch_on_startup": true,
        "enable_logging": true, "update_check": false, "unique_id": "", "token": null})");
    testing::internal::CaptureStdout();
    auto answer = send("update_user_settings", {{"newSettings", payload}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    EXPECT_TRUE(answer->resolved) << answer->value;
    // A null value means everything was taken. When some members are turned down, the command
    // still resolves but returns an object with a "refused" entry.
    EXPECT_EQ(answer->value, nullptr);
    EXPECT_EQ(read(), "{\n"
                      "  \"show_toast\": false,\n"
                      "  \"upload_enabled\": false,\n"
                      "  \"screenshot_format\": \"png\",\n"
                      "  \"global_hotkey\": \"Ctrl+Shift+P\",\n"
                      "  \"theme\": \"dark\",\n"
                      "  \"font_size\": \"large\",\n"
                      "  \"launch_on_startup\": true,\n"
                      "  \"enable_logging\": true,\n"
                      "  \"update_check\": false\n"
                      "}");
    EXPECT_EQ(folder_entries(), std::vector<std::string> {"settings.json"}) << "no temporary file is left behind";
    // An empty optional equals neither true nor false, so this check and the later one for false
    // both fail if the shell was never asked.
    EXPECT_EQ(app->launch_at_login, std::optional<bool>(true)) << "the start at login follows the box";

    // These two members are unknown to the store and were in the payload, not in the file, so they
    // are dropped rather than kept and must not come back in the answer.
    payload.erase("unique_id");
    payload.erase("token");
    EXPECT_EQ(send("get_user_settings")->value, payload);

    // Unticked again: the start at login is taken away.
    payload["launch_on_startup"] = false;
    EXPECT_TRUE(send("update_user_settings", {{"newSettings", payload}})->resolved);
    EXPECT_EQ(app->launch_at_login, std::optional<bool>(false));
}

TEST_F(Settings, UpdateBeforeTheFolderExistsIsRejectedAndCreatesNothing)
{
    fs::remove_all(config);
    auto answer = send("update_user_settings", {{"newSettings", default_object}});
    EXPECT_FALSE(answer->resolved);
    // This is the system's text for a missing path. Unlike get_user_settings, which creates the
    // folder and writes the defaults, an update requires the folder to be there.
    EXPECT_EQ(answer->value, "No such file or directory");
    EXPECT_FALSE(fs::exists(config));

    // With the outer folder in place, only the settings folder is missing. The update still does
    // not create it.
    fs::create_directories(config);
    answer = send("update_user_settings", {{"newSettings", default_object}});
    EXPECT_EQ(answer->value, "No such file or directory");
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Settings, InvalidNewSettingsAreRejectedBeforeAnythingIsWritten)
{
    // These values differ from every member of default_object's first four except none of the
    // later ones, so a payload that was written in spite of its rejection would change the file.
    const std::string before = core::serialize_user_settings({false, false, "jpg", "Alt+S"});
    const std::string prefix = "invalid args `newSettings` for command `update_user_settings`: ";
    struct Case {
        json args;
        std::string rejection;
    };
    json lacking = default_object;
    lacking.erase("global_hotkey");
    json mistyped = default_object;
    mistyped["show_toast"] = "yes";
    json numeric = default_object;
    numeric["screenshot_format"] = 1;
    // The argument name must match exactly: new_settings counts as missing. The messages show the
    // offending value in a form that depends on its type, quoted for a string and in backticks for
    // a number.
    for (const Case& c : {
             Case {json::object(), prefix + "command update_user_settings missing required key newSettings"},
             Case {{{"new_settings", default_object}},
                   prefix + "command update_user_settings missing required key newSettings"},
             Case {{{"newSettings", lacking}}, prefix + "missing field `global_hotkey`"},
             Case {{{"newSettings", mistyped}},
                   prefix + "invalid type for `show_toast`: string \"yes\", expected a boolean"},
             Case {{{"newSettings", numeric}},
                   prefix + "invalid type for `screenshot_format`: integer `1`, expected a string"},
             Case {{{"newSettings", "show_toast"}},
                   prefix + "invalid type: string \"show_toast\", expected a settings object"},
         }) {
        // Each case starts from the same file, so a stray write in one of them cannot affect the
        // result of the next.
        write(before);
        auto answer = send("update_user_settings", c.args);
        EXPECT_FALSE(answer->resolved) << c.args;
        EXPECT_EQ(answer->value, c.rejection);
        EXPECT_EQ(read(), before) << c.args;
    }
}

TEST_F(Settings, UploadEnabledFalseIsStoredAndReturned)
{
    write(default_file);
    json off = default_object;
    // A false value has to survive as false and not be mistaken for an absent member, which would
    // bring back the default of true. It is checked through both the command and the core loader.
    off["upload_enabled"] = false;
    EXPECT_TRUE(send("update_user_settings", {{"newSettings", off}})->resolved);
    EXPECT_EQ(send("get_user_settings")->value, off);
    EXPECT_EQ(core::load_user_settings().upload_enabled, false);
}

// The capture key as the fake shell has it registered now.
std::string capture_key(const fakes::FakeApp& app)
{
    // shortcut_actions and shortcuts are parallel lists: the action at index i belongs to the key
    // at index i. Without a "Capture" action the result is an empty string.
    for (std::size_t i = 0; i < app.shortcut_actions.size(); ++i) {
        if (app.shortcut_actions[i] == "Capture")
            return app.shortcuts[i].first;
    }
    return "";
}

TEST_F(Settings, TheCaptureShortcutMovesAtOnceOrStaysWhereItWasWithAReason)
{
    write(default_file);
    app->manage(std::make_shared<ui::CaptureShortcut>());
    ui::register_shortcuts(app);
    // Everything below compares against the key that was registered before, so there is no point
    // in going on if the start is wrong.
    ASSERT_EQ(capture_key(*app), "Ctrl+Shift+P");
    app->refuse.insert("Ctrl+Shift+Q"); // another program holds it

    const std::string refused = "The capture shortcut was not changed: ";
    const std::string other = "; choose another combination";
    // Builds the message for keys that have a common meaning across programs. The key is quoted as
    // it was typed, so ctrl+c and Control+X keep their spelling although they are recognised as
    // Ctrl+C and Ctrl+X.
    auto everywhere = [&](const std::string& key, const std::string& use) {
        return refused + "“" + key + "” already means " + use + " in every program" + other;
    };
    struct Case {
        std::string key;
        std::string rejection; // empty: accepted
    };
    // The cases share one app and one file, so an accepted key is the old key for the cases after
    // it: Ctrl+Alt+K stays registered through all the refusals until Ctrl+Alt+C replaces it.
    // Matching ignores letter case, modifier order and key aliases (Prior is Page_Up), but the set
    // of modifiers must be the same: Ctrl+S is refused and Ctrl+Shift+S is accepted.
    for (const Case& c : {
             Case {"Ctrl+Alt+K", ""},
             Case {"Ctrl+Shift+Q", refused + "“Ctrl+Shift+Q” cannot be used: HotKey already registered"},
             Case {"Ctrl+Shift+NoSuchKey",
                   refused + "“Ctrl+Shift+NoSuchKey” ends in a key this program does not know: NoSuchKey"},
             Case {"K", refused
                            + "“K” would take that key from every program: add Ctrl, Alt or Super, or use a "
                              "function key or Print"},
             Case {"Shift+K", refused
                                  + "“Shift+K” would take that key from every program: add Ctrl, Alt or Super, "
                                    "or use a function key or Print"},
             Case {"Ctrl+Alt+X", refused + "“Ctrl+Alt+X” closes the capture overlay" + other},
             Case {"Ctrl+Shift+E", refused + "“Ctrl+Shift+E” opens Capture and Edit" + other},
             Case {"Ctrl+Shift+C", refused + "“Ctrl+Shift+C” copies the text in Capture and Edit" + other},
             Case {"Ctrl+C", everywhere("Ctrl+C", "Copy")},
             Case {"ctrl+c", everywhere("ctrl+c", "Copy")},
             Case {"Control+X", everywhere("Control+X", "Cut")},
             Case {"Ctrl+V", everywhere("Ctrl+V", "Paste")},
             Case {"Ctrl+Insert", everywhere("Ctrl+Insert", "Copy")},
             Case {"Shift+Insert", everywhere("Shift+Insert", "Paste")},
             Case {"Ctrl+Z", everywhere("Ctrl+Z", "Undo")},
             Case {"Ctrl+Y", everywhere("Ctrl+Y", "Redo")},
             Case {"Shift+Ctrl+Z", everywhere("Shift+Ctrl+Z", "Redo")},
             Case {"Ctrl+A", everywhere("Ctrl+A", "Select All")},
             Case {"Ctrl+S", everywhere("Ctrl+S", "Save")},
             Case {"Ctrl+F", everywhere("Ctrl+F", "Find")},
             Case {"Ctrl+P", everywhere("Ctrl+P", "Print")},
             Case {"Ctrl+W", everywhere("Ctrl+W", "Close")},
             Case {"Alt+F4", everywhere("Alt+F4", "closing the window")},
             Case {"Ctrl+Q", everywhere("Ctrl+Q", "Quit")},
             Case {"Ctrl+Tab", everywhere("Ctrl+Tab", "the next tab")},
             Case {"Ctrl+Shift+Tab", everywhere("Ctrl+Shift+Tab", "the previous tab")},
             Case {"Ctrl+Page_Up", everywhere("Ctrl+Page_Up", "the previous tab")},
             Case {"Ctrl+Prior", everywhere("Ctrl+Prior", "the previous tab")},
             Case {"Ctrl+Next", everywhere("Ctrl+Next", "the next tab")},
             Case {"Alt+Tab", everywhere("Alt+Tab", "switching windows")},
             Case {"Ctrl++", refused + "“Ctrl++” is not a key combination such as Ctrl+Shift+P"},
             Case {"Ctrl+Shift", refused + "“Ctrl+Shift” is not a key combination such as Ctrl+Shift+P"},
             // Near the refused ones, but no program's: accepted.
             Case {"Ctrl+Alt+C", ""},
             Case {"Super+V", ""},
             Case {"Ctrl+Shift+S", ""},
             Case {"F9", ""},
             Case {"Print", ""},
             Case {"Super+F12", ""},
         }) {
        // Both states are taken before the command runs, because a refusal has to leave the key
        // and its stored value exactly as they were here.
        const std::string key_before = capture_key(*app);
        const json file_before = json::parse(read());
        // Every other member changed with the key: they are stored whether
        // or not the key is.
        json payload = default_object;
        payload["global_hotkey"] = c.key;
        // Flipping the stored values makes sure that each pass has something new to write.
        // Starting from true and light, the first pass stores false and dark, the second true and
        // light, and so on.
        payload["show_toast"] = !file_before["show_toast"].get<bool>();
        payload["theme"] = file_before["theme"] == "light" ? "dark" : "light";
        json expected = payload;
        testing::internal::CaptureStdout();
        auto answer = send("update_user_settings", {{"newSettings", payload}});
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(answer->resolved) << c.key << ": " << answer->value;
        if (c.rejection.empty()) {
            EXPECT_EQ(answer->value, nullptr) << c.key;
            EXPECT_EQ(capture_key(*app), c.key);
            EXPECT_EQ(out, "Capture shortcut changed from " + key_before + " to " + c.key + "\n");
        } else {
            // A refused key does not reject the command. It resolves with the reason listed under
            // the member's name, so the page can tell which setting stayed as it was.
            EXPECT_EQ(answer->value, json({{"refused", {{"global_hotkey", c.rejection}}}})) << c.key;
            EXPECT_EQ(capture_key(*app), key_before) << c.key << ": the old key stays";
            EXPECT_EQ(out, c.rejection + "\n") << c.key;
            // The file keeps the old key together with the new toast and theme values, so what is
            // stored still matches what is registered.
            expected["global_hotkey"] = file_before["global_hotkey"];
        }
        EXPECT_EQ(json::parse(read()), expected) << c.key << ": the other members are stored";
    }
    // The moved key still captures: its handler is the capture's.
    EXPECT_EQ(app->shortcut_actions, (std::vector<std::string> {"ForceClose", "Capture", "CaptureEdit"}));
}

TEST_F(Settings, ACombinationIsCheckedWithoutBeingTakenOrStored)
{
    write(default_file);
    app->manage(std::make_shared<ui::CaptureShortcut>());
    ui::register_shortcuts(app);
    app->refuse.insert("Ctrl+Alt+Q"); // another program holds it: only Save finds out
    struct Case {
        std::string key;
        std::string rejection;
    };
    // The reasons come without the "was not changed" opening that a save puts before them, as
    // nothing was being changed.
    for (const Case& c : {Case {"Ctrl+C", "“Ctrl+C” already means Copy in every program; choose another combination"},
                          Case {"Ctrl+Shift+E", "“Ctrl+Shift+E” opens Capture and Edit; choose another combination"},
                          Case {"A", "“A” would take that key from every program: add Ctrl, Alt or Super, or use a "
                                     "function key or Print"},
                          Case {"Ctrl+Alt+K", ""}, Case {"Ctrl+Alt+Q", ""}, Case {"Print", ""}}) {
        // Ctrl+Alt+Q passes although the shell would refuse it, which shows that the check does
        // not try to register the key.
        auto answer = send("check_capture_shortcut", {{"accelerator", c.key}});
        EXPECT_EQ(answer->resolved, c.rejection.empty()) << c.key;
        if (!c.rejection.empty()) {
            EXPECT_EQ(answer->value, c.rejection) << c.key;
        }
    }
    EXPECT_EQ(capture_key(*app), "Ctrl+Shift+P");
    EXPECT_EQ(read(), default_file);
    // An accelerator that is not a string is rejected as well.
    EXPECT_FALSE(send("check_capture_shortcut", {{"accelerator", 5}})->resolved);
}

TEST_F(Settings, RecordingAShortcutTakesTheCallingWindowsKeysAndGivesThemBack)
{
    // One window is kept for all three commands, in place of the fresh one that send would make,
    // because the keyboard grabs are recorded on the window that called.
    auto window = std::make_shared<fakes::FakeWindow>(*app, "settings");
    testing::internal::CaptureStdout();
    for (const char* command : {"begin_shortcut_recording", "end_shortcut_recording", "begin_shortcut_recording"}) {
        auto answer = std::make_shared<fakes::Answer>();
        dispatch_command(command_table(), {command, json::object(), window, app, fakes::capture_answer(answer)});
        EXPECT_TRUE(answer->resolved) << command << ": " << answer->value;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Recording a shortcut: every key goes to the settings window\nRecording a shortcut ended\n"
              "Recording a shortcut: every key goes to the settings window\n");
    // One entry per command, in order: taken, given back, taken again. The second begin shows that
    // recording can be restarted after it has ended.
    EXPECT_EQ(window->keyboard_grabs, (std::vector<bool> {true, false, true}));
}

TEST_F(Settings, AStoredCaptureShortcutIsRegisteredAtStartOrTheDefaultWhenItCannotBe)
{
    struct Case {
        std::string stored;
        bool refused;
        std::string registered;
        std::string log;
    };
    for (const Case& c : {
             Case {"Ctrl+Alt+K", false, "Ctrl+Alt+K", ""},
             Case {"Ctrl+Alt+K", true, "Ctrl+Shift+P",
                   "The capture shortcut Ctrl+Alt+K cannot be used (HotKey already registered); using Ctrl+Shift+P\n"},
             Case {"K", false, "Ctrl+Shift+P",
                   "The capture shortcut K cannot be used (“K” would take that key from every program: add Ctrl, Alt "
                   "or Super, or use a function key or Print); using Ctrl+Shift+P\n"},
             // A file an older version let through: Ctrl+C stays Copy.
             Case {"Ctrl+C", false, "Ctrl+Shift+P",
                   "The capture shortcut Ctrl+C cannot be used (“Ctrl+C” already means Copy in every program; "
                   "choose another combination); using Ctrl+Shift+P\n"},
         }) {
        // A new app for each case, since refusals and registered shortcuts would otherwise carry
        // over from the one before.
        app = std::make_shared<fakes::FakeApp>();
        app->manage(std::make_shared<ui::CaptureShortcut>());
        // Only the stored key is refused, so the fallback Ctrl+Shift+P can still be registered.
        if (c.refused)
            app->refuse.insert(c.stored);
        json stored = default_object;
        stored["global_hotkey"] = c.stored;
        // dump() gives one line with sorted names, which the loader accepts as it does any member
        // order.
        write(stored.dump());
        testing::internal::CaptureStdout();
        ui::register_shortcuts(app);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log) << c.stored;
        EXPECT_EQ(capture_key(*app), c.registered) << c.stored;
        // The key that the program reports must be the one really registered, including after a
        // fallback, and not the one in the file.
        EXPECT_EQ(ui::capture_shortcut(app), c.registered) << c.stored;
    }
    // No file at all: the default, and nothing is written at start.
    fs::remove_all(folder);
    app = std::make_shared<fakes::FakeApp>();
    ui::register_shortcuts(app);
    EXPECT_EQ(capture_key(*app), "Ctrl+Shift+P");
    // Registering the shortcuts reads the settings without the side effect of load_user_settings,
    // which would have created the folder and written the defaults.
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Settings, AStartAtLoginThatCannotBeSetIsRefusedAndTheRestIsStored)
{
    write(default_file);
    app->manage(std::make_shared<ui::CaptureShortcut>());
    ui::register_shortcuts(app);
    app->refuse.insert("launch_at_login");
    json payload = default_object;
    payload["launch_on_startup"] = true;
    // A second change that can succeed is sent along, to show that one refused member does not
    // hold back the others.
    payload["global_hotkey"] = "Ctrl+Alt+K";
    payload["font_size"] = "large";
    testing::internal::CaptureStdout();
    auto answer = send("update_user_settings", {{"newSettings", payload}});
    // The output is not checked here, but the capture still has to be ended before another one can
    // begin.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(answer->resolved);
    EXPECT_EQ(answer->value, json::parse(R"({"refused": {"launch_on_startup":
        "Launch on startup could not be changed: the autostart folder is read-only"}})"));
    json expected = payload;
    // The file keeps the old value of the refused member, so the setting does not claim a start at
    // login that was never set up.
    expected["launch_on_startup"] = false;
    EXPECT_EQ(json::parse(read()), expected);
    EXPECT_EQ(capture_key(*app), "Ctrl+Alt+K") << "the key chosen with it moves";
}

TEST_F(Settings, AWriteThatFailsPutsTheMovedKeyBack)
{
    write(default_file);
    app->manage(std::make_shared<ui::CaptureShortcut>());
    ui::register_shortcuts(app);
    // The folder goes after the shortcuts were read: the save cannot write.
    fs::remove_all(folder);
    json payload = default_object;
    payload["global_hotkey"] = "Ctrl+Alt+K";
    testing::internal::CaptureStdout();
    auto answer = send("update_user_settings", {{"newSettings", payload}});
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(answer->resolved);
    // The rejection alone would not be enough: the shortcut must also be back on the old key, or
    // the program would answer to one that was never stored.
    EXPECT_EQ(capture_key(*app), "Ctrl+Shift+P");
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Settings, AFolderThatCannotBeMadeIsLoggedAndDefaultsAreStillReturned)
{
    // The configuration "folder" is a file, so nothing can be made below it.
    fs::remove_all(config);
    // Creates an ordinary file under the folder's name. Any attempt to make or open something
    // below it then fails with "Not a directory".
    std::ofstream(config) << "not a folder";
    testing::internal::CaptureStdout();
    core::UserSettings loaded = core::load_user_settings();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(loaded, core::UserSettings {});
    // The save is still attempted after the folder could not be made, hence two failure lines.
    // Neither affects the returned settings.
    EXPECT_EQ(out, "Generating default settings\n"
                   "Failed to create directory "
                       + folder.string()
                       + ": Not a directory\n"
                         "Failed to save default settings: Not a directory\n");
}

TEST_F(Settings, AWriteThatFailsHalfwayLeavesTheOldFileWhole)
{
    const std::string before = core::serialize_user_settings({false, false, "jpg", "Alt+S"});
    write(before);
    // The file size limit makes the write stop after 20 bytes, as a full
    // disk or a crash would.
    struct sigaction ignore {};
    struct sigaction previous {};
    // By default SIGXFSZ ends the process when a write passes the size limit. With the signal
    // ignored, the write fails with an error instead, and the save can report it.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards without special rights.
    small.rlim_cur = 20;
    setrlimit(RLIMIT_FSIZE, &small);
    // The result is kept and checked later, because the limit applies to the whole process: test
    // output redirected to a file could be cut off too if a check failed while it was in force.
    auto saved_status = core::save_user_settings({true, true, "png", "Ctrl+Shift+P"});
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    ASSERT_FALSE(saved_status.ok());
    EXPECT_EQ(saved_status.error(), "File too large");
    // The old text is longer than 20 bytes, so finding it whole shows that the failed write did
    // not go into settings.json itself. The next check shows that the partial copy is gone too.
    EXPECT_EQ(read(), before);
    EXPECT_EQ(folder_entries(), std::vector<std::string> {"settings.json"});
}

TEST_F(Settings, ReplacingKeepsTheFilesPermissions)
{
    write(default_file);
    // Read and write for the owner alone is narrower than a new file gets under the common umask
    // of 022, so a replacement that took fresh permissions would show there.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(core::save_user_settings({false, true, "png", "Ctrl+Shift+P"}).ok());
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A new file gets what the umask leaves of read and write for everyone.
    fs::remove(file);
    // The umask can only be read by setting it, so a throwaway value goes in and the next line
    // restores the real one. With a umask of 022, the mode expected below is 0666 & ~022 = 0644.
    mode_t mask = ::umask(022);
    ::umask(mask);
    ASSERT_TRUE(core::save_user_settings({}).ok());
    EXPECT_EQ(static_cast<mode_t>(fs::status(file).permissions() & fs::perms::all), 0666 & ~mask);
}

// The settings window, against the in-memory shell and a scratch profile.
struct SettingsWindow : Settings {};

TEST_F(SettingsWindow, OpensTheFramelessSettingsPage)
{
    // With a valid file in place, opening the window does not generate defaults, so the output is
    // the opening line alone.
    write(core::serialize_user_settings({}));
    testing::internal::CaptureStdout();
    ui::open_settings_window(app);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Opening settings window...\n");

    // Checked first because indexing windows with a missing label would insert an empty entry, and
    // the checks below would then report on that.
    ASSERT_EQ(app->windows.count("settings"), 1u);
    const shell::WindowSettings& built = app->windows["settings"].settings;
    EXPECT_EQ(built.label, "settings");
    EXPECT_EQ(built.page, "screens/settings.html");
    EXPECT_EQ(built.title, "Settings");
    EXPECT_EQ(built.width, 600);
    EXPECT_EQ(built.height, 500);
    EXPECT_FALSE(built.resizable);
    EXPECT_FALSE(built.decorations);
    EXPECT_FALSE(built.transparent);
    EXPECT_TRUE(built.centered);
    EXPECT_TRUE(built.visible);
    EXPECT_TRUE(built.focused);
    EXPECT_FALSE(built.always_on_top);
    EXPECT_FALSE(built.skip_taskbar);
    // This flag is separate from the focused setting above: it records a later request to focus an
    // existing window, which a first opening does not make.
    EXPECT_FALSE(app->windows["settings"].focused);
    EXPECT_EQ(app->windows.size(), 1u);
}

TEST_F(SettingsWindow, AnOpenWindowIsFocusedNotRebuilt)
{
    ui::open_settings_window(app);
    app->windows["settings"].settings.title = "marked"; // a rebuild would reset it
    // The first opening has already written the default file, so the second prints no lines about
    // generating it.
    testing::internal::CaptureStdout();
    ui::open_settings_window(app);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Opening settings window...\n");
    EXPECT_TRUE(app->windows["settings"].focused);
    EXPECT_EQ(app->windows["settings"].settings.title, "marked");

    // Once closed, the next opening builds it again.
    app->windows["settings"].closed = true;
    // A closed window still has its entry in the fake, so the label being present is not enough to
    // choose focusing over building. The reset title shows that the window was built anew.
    ui::open_settings_window(app);
    EXPECT_FALSE(app->windows["settings"].closed);
    EXPECT_EQ(app->windows["settings"].settings.title, "Settings");
}

TEST_F(SettingsWindow, RefusalsAreDroppedWithoutEndingTheProgram)
{
    write(core::serialize_user_settings({}));
    app->refuse = {"build"};
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(ui::open_settings_window(app));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Opening settings window...\n");
    EXPECT_EQ(app->windows.count("settings"), 0u);

    app->refuse = {};
    // Opened without refusals first, so that the next call finds an open window and takes the path
    // that asks for focus.
    ui::open_settings_window(app);
    app->refuse = {"focus"};
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(ui::open_settings_window(app));
    testing::internal::GetCapturedStdout();
    // An empty exit status means that the program was not asked to quit because of the refusal.
    EXPECT_FALSE(app->exit_status.has_value());
    EXPECT_FALSE(app->windows["settings"].focused);
}

} // namespace

namespace {

// The page saves without reading first: opening the window must leave a
// store that the first Save can replace, and must not disturb a kept one.
TEST_F(SettingsWindow, OpeningOnAFreshProfileLetsTheFirstSaveSucceed)
{
    // SetUp makes only the outer configuration folder. If the settings folder were there already,
    // the save below could succeed without the window having prepared anything.
    ASSERT_FALSE(fs::exists(folder));
    testing::internal::CaptureStdout();
    ui::open_settings_window(app);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Opening settings window...\n" + defaults_log());
    EXPECT_EQ(read(), core::serialize_user_settings({}));

    // Only the four older members are sent. The payload is accepted, and the five others are
    // stored with their defaults, as the comparison below expects.
    auto answer = send("update_user_settings", {{"newSettings",
                                                 {{"show_toast", false},
                                                  {"upload_enabled", true},
                                                  {"screenshot_format", "jpg"},
                                                  {"global_hotkey", "Ctrl+Shift+P"}}}});
    EXPECT_TRUE(answer->resolved) << answer->value;
    EXPECT_EQ(read(), core::serialize_user_settings({false, true, "jpg", "Ctrl+Shift+P"}));

    // Opening again reads the saved values and leaves them as they are.
    app->windows["settings"].closed = true;
    testing::internal::CaptureStdout();
    ui::open_settings_window(app);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Opening settings window...\n");
    EXPECT_EQ(read(), core::serialize_user_settings({false, true, "jpg", "Ctrl+Shift+P"}));
}

} // namespace
