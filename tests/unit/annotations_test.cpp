// Capture and Edit: the shapes drawn into the saved picture, pixelation that
// cannot be undone, and the editing session's gestures and keys against the
// fake shell.

#include "../png/png_test_support.hpp"
#include "../support/fake_app.hpp"
#include "../support/scratch_home.hpp"

#include "commands/screenshot.hpp"
#include "core/annotations.hpp"
#include "core/overlay_targets.hpp"
#include "core/settings.hpp"
#include "ui/edit_session.hpp"
#include "ui/overlay.hpp"

#include <gtest/gtest.h>

#include <map>

#include <filesystem>
#include <fstream>
#include <set>

using namespace lumivora;
using core::Tool;
namespace fs = std::filesystem;

namespace {

using Pixel = std::array<std::uint8_t, 4>;

// The pixel as R, G, B, A. There is no bounds check, so callers keep x and y inside the image.
Pixel at(const core::RgbaImage& image, int x, int y)
{
    const std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// What a pixel holds when a stroke covers it completely: the colour itself at full alpha.
Pixel opaque(const core::Colour& colour)
{
    return {colour.r, colour.g, colour.b, 255};
}

// Noise like a desktop's: opaque, as every captured pixel is.
core::RgbaImage desktop_noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed)
{
    core::RgbaImage image = png_test::distinct_pixels(width, height, seed);
    // Starts at 3 and steps by 4, so only the alpha bytes change.
    for (std::size_t i = 3; i < image.pixels.size(); i += 4)
        image.pixels[i] = 255;
    return image;
}

// Builds a shape as the editor would hand it over. Colour and width have defaults so that the
// pixelate cases can give just their two corners.
core::Shape shape(Tool tool, std::vector<core::Point> points, core::Colour colour = core::palette[0], double width = 4)
{
    core::Shape s;
    s.tool = tool;
    s.colour = colour;
    s.width = width;
    s.points = std::move(points);
    return s;
}

// Checks three things about the blocks: no pixel of the area survives, each block has a single
// value, and that value is the mean. Outside the area nothing may change.
TEST(Pixelate, BlocksOfTwelveHoldNoneOfTheOriginalPixels)
{
    const core::RgbaImage original = desktop_noise(100, 80, 7);
    core::RgbaImage image = original;
    // The second corner is fractional on purpose: 70.4 and 50.6 round up to 71 and 51, so the area
    // is 61 by 41. Neither is a multiple of 12, so the right and bottom blocks are cut short and
    // get checked too.
    core::render_annotations(image, {shape(Tool::pixelate, {{10, 10}, {70.4, 50.6}})});
    // The area is widened to whole pixels: 10..71 × 10..51.
    const core::PixelRect area {10, 10, 61, 41};
    // Holds each colour the area had before, so a hit below means that an original value is still
    // there, even if it moved to another place.
    std::set<Pixel> before;
    for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x)
            before.insert(at(original, x, y));
    for (int y = 0; y < 80; ++y) {
        for (int x = 0; x < 100; ++x) {
            bool inside = x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height;
            if (!inside) {
                ASSERT_EQ(at(image, x, y), at(original, x, y)) << x << "," << y << ": outside the area";
                continue;
            }
            EXPECT_EQ(before.count(at(image, x, y)), 0u) << x << "," << y << " kept an original pixel";
            // One value per block of 12 × 12 from the area's corner: the mean.
            int bx = area.x + (x - area.x) / 12 * 12, by = area.y + (y - area.y) / 12 * 12;
            // Integer division finds the block's corner: x = 35 gives 10 + 25 / 12 * 12 = 34.
            // Comparing with that corner proves the block uniform.
            ASSERT_EQ(at(image, x, y), at(image, bx, by)) << x << "," << y;
        }
    }
    // The first block's value is the mean of its original pixels.
    unsigned sum[3] = {0, 0, 0};
    // Rows and columns 10 to 21, so 144 pixels.
    for (int y = 10; y < 22; ++y)
        for (int x = 10; x < 22; ++x)
            for (int c = 0; c < 3; ++c)
                sum[c] += at(original, x, y)[c];
    // Half a step allows for rounding the mean to a whole byte; the tiny extra absorbs
    // floating-point error.
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(at(image, 10, 10)[c], sum[c] / 144.0, 0.5 + 1e-9);
}

TEST(Annotations, ShapesLandWhereDrawnAndNothingElseChanges)
{
    const core::RgbaImage original = desktop_noise(120, 100, 3);
    core::RgbaImage image = original;
    const core::Colour red = core::palette[0], blue = core::palette[3];
    // A rectangle's 4-pixel stroke centred on its edges covers two whole
    // pixels on each side of them; a line's covers two pixels each side.
    core::render_annotations(image, {shape(Tool::rectangle, {{20, 20}, {60, 50}}, red, 4),
                                     shape(Tool::line, {{80, 10}, {80, 90}}, blue, 4)});
    // The rectangle's left edge at x = 20 covers columns 18 to 21, its right edge 58 to 61 and its
    // top rows 18 to 21. The points take the outermost and innermost pixel of these three, and one
    // inside the bottom edge.
    for (auto [x, y] :
         std::vector<std::pair<int, int>> {{18, 35}, {21, 35}, {40, 18}, {40, 21}, {58, 35}, {61, 35}, {40, 49}})
        EXPECT_EQ(at(image, x, y), opaque(red)) << x << "," << y;
    // Columns 78 to 81 are the line's full width. The rows stop short of its ends at 10 and 90, so
    // the shape of the ends does not matter.
    for (int y = 14; y < 87; ++y)
        for (int x = 78; x < 82; ++x)
            ASSERT_EQ(at(image, x, y), opaque(blue)) << x << "," << y;
    // Away from every stroke: the desktop's own pixels, exactly.
    int untouched = 0;
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 120; ++x) {
            // A frame around the stroke with at least two pixels to spare on both sides; the
            // rectangle's inside, from 24 to 55 and 24 to 45, is compared as well, so a filled
            // rectangle would fail.
            bool near_rect = x >= 16 && x <= 63 && y >= 16 && y <= 53 && !(x >= 24 && x <= 55 && y >= 24 && y <= 45);
            bool near_line = x >= 75 && x <= 84 && y >= 5 && y <= 94;
            if (near_rect || near_line)
                continue;
            ASSERT_EQ(at(image, x, y), at(original, x, y)) << x << "," << y;
            ++untouched;
        }
    }
    // Guards against masks that skip too much. Of 12000 pixels the frame takes 1824 - 704 = 1120
    // and the line's strip 900, which leaves 9980.
    EXPECT_GT(untouched, 8000);
}

TEST(Annotations, TheHighlighterLetsTheDesktopShowThrough)
{
    core::RgbaImage image {60, 40, std::vector<std::uint8_t>(60 * 40 * 4, 0)};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4)
        image.pixels[i + 2] = 200, image.pixels[i + 3] = 255; // blue
    const core::Colour yellow = core::palette[1];
    // One stroke crossing itself: no darker where it crosses.
    core::render_annotations(image, {shape(Tool::highlighter, {{5, 20}, {55, 20}, {30, 10}, {30, 35}}, yellow, 4)});
    // The value after one single blend of the stroke over the background.
    auto blended = [&](std::uint8_t over, std::uint8_t under) {
        return core::highlighter_alpha * over + (1 - core::highlighter_alpha) * under;
    };
    // The first point is on the stroke's first leg, the last on its final vertical leg, and (30,
    // 20) is where those two cross. All three must match one blend; painting the legs one by one
    // would blend the crossing twice.
    for (auto [x, y] : std::vector<std::pair<int, int>> {{10, 20}, {30, 20}, {30, 28}}) {
        Pixel p = at(image, x, y);
        EXPECT_NEAR(p[0], blended(yellow.r, 0), 1.5) << x << "," << y;
        EXPECT_NEAR(p[1], blended(yellow.g, 0), 1.5) << x << "," << y;
        EXPECT_NEAR(p[2], blended(yellow.b, 200), 1.5) << x << "," << y;
        EXPECT_EQ(p[3], 255);
    }
}

// Shapes are drawn in list order, and the same two shapes in both orders show that the order
// matters. (30, 45) lies on the rectangle's left edge and inside the pixelated area.
TEST(Annotations, APixelationHidesWhatWasDrawnBeforeItButNotAfter)
{
    const core::RgbaImage original = desktop_noise(96, 96, 5);
    const core::Colour red = core::palette[0];
    core::RgbaImage hidden = original;
    core::render_annotations(
        hidden, {shape(Tool::rectangle, {{30, 30}, {60, 60}}, red, 4), shape(Tool::pixelate, {{24, 24}, {72, 72}})});
    // The block's mean mixes the stroke with the desktop around it, so the pure colour may not
    // remain.
    EXPECT_NE(at(hidden, 30, 45), opaque(red)) << "the stroke under the blocks is gone";
    core::RgbaImage drawn = original;
    core::render_annotations(
        drawn, {shape(Tool::pixelate, {{24, 24}, {72, 72}}), shape(Tool::rectangle, {{30, 30}, {60, 60}}, red, 4)});
    EXPECT_EQ(at(drawn, 30, 45), opaque(red));
}

// ------------------------------------------------------------ edit session

struct Editing : ::testing::Test {
    // Declared first, so HOME already points at the scratch folder when the other members are
    // made, and the folder outlives them.
    testsupport::ScratchHome home {"editing"};
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    std::shared_ptr<core::FrameStore> store = std::make_shared<core::FrameStore>();
    // With the origin below it covers desktop x from -40 to 279 and y from 0 to 199; the tests
    // that push the selection against an edge rely on these limits.
    core::RgbaImage desktop = desktop_noise(320, 200, 11);
    // The frame's origin: the desktop reaches left of the primary screen.
    static constexpr int origin_x = -40, origin_y = 0;

    // Writes the settings before any session exists, so the sessions start with uploads and toasts
    // off. That is why saving is expected to end with a file URL on the clipboard.
    void SetUp() override
    {
        app->data_dir = home.path() / "data";
        app->manage(store);
        store->replace({desktop, origin_x, origin_y});
        fs::create_directories(core::settings_path().parent_path());
        core::UserSettings settings;
        settings.upload_enabled = false;
        settings.show_toast = false;
        ASSERT_TRUE(core::save_user_settings(settings).ok());
    }

    // Begins an edit on the selection and drops what that prints. Google Test allows one capture
    // of standard output at a time, so this must not be called inside another.
    std::shared_ptr<ui::EditSession> session(shell::DesktopRect selection)
    {
        auto edit = std::make_shared<ui::EditSession>(app, store);
        testing::internal::CaptureStdout();
        edit->begin(selection);
        testing::internal::GetCapturedStdout();
        return edit;
    }

    // The selection's pixels as the desktop holds them.
    core::RgbaImage region(shell::DesktopRect r)
    {
        // Goes from desktop to frame coordinates: x = -20 becomes 20. The difference is cast to
        // unsigned, so the rectangle must not start left of or above the frame.
        return core::crop(desktop, static_cast<std::uint32_t>(r.x - origin_x),
                          static_cast<std::uint32_t>(r.y - origin_y), r.width, r.height);
    }

    // Runs the tasks waiting in the app and returns what they printed. Tests that save or copy
    // call it before they look at files, clipboard or window. It captures standard output, so the
    // limit of one capture holds here too.
    std::string run_tasks()
    {
        testing::internal::CaptureStdout();
        app->run_tasks();
        return testing::internal::GetCapturedStdout();
    }
};

// A whole gesture with a stop halfway, so the session sees movement before the end point, as with
// a real pointer.
void drag(ui::EditSession& edit, double x0, double y0, double x1, double y1)
{
    edit.press(x0, y0);
    edit.move((x0 + x1) / 2, (y0 + y1) / 2);
    edit.move(x1, y1);
    edit.release(x1, y1);
}

void key(ui::EditSession& edit, const std::string& name, bool ctrl = false, bool shift = false)
{
    edit.key({name, ctrl, shift, false});
}

// Goes through the tools in one session, so the shapes pile up and later checks count on the
// order: seven dragged shapes, two steps, one text.
TEST_F(Editing, EveryToolHasItsKeyAndDrawsInDesktopPixels)
{
    const shell::DesktopRect selection {-20, 30, 200, 120};
    auto edit = session(selection);
    EXPECT_FALSE(edit->tool().has_value());
    struct Case {
        const char* key;
        Tool tool;
    };
    // One key is given in upper case to show that case does not matter.
    for (auto c : std::vector<Case> {{"r", Tool::rectangle},
                                     {"E", Tool::ellipse},
                                     {"a", Tool::arrow},
                                     {"l", Tool::line},
                                     {"p", Tool::pen},
                                     {"h", Tool::highlighter},
                                     {"x", Tool::pixelate}}) {
        key(*edit, c.key);
        ASSERT_EQ(edit->tool(), c.tool) << c.key;
        drag(*edit, -10, 40, 30, 80);
        // The selection starts at (-20, 30), so the press at (-10, 40) becomes (10, 10) and the
        // release at x = 30 becomes 50.
        ASSERT_EQ(edit->shapes().back().tool, c.tool);
        // In the selection's own pixels.
        EXPECT_DOUBLE_EQ(edit->shapes().back().points.front().x, 10);
        EXPECT_DOUBLE_EQ(edit->shapes().back().points.front().y, 10);
        EXPECT_DOUBLE_EQ(edit->shapes().back().points.back().x, 50);
    }
    key(*edit, "n");
    edit->press(100, 100);
    edit->release(100, 100);
    edit->press(120, 100);
    edit->release(120, 100);
    // The seven dragged shapes hold indexes 0 to 6, so the two clicks are 7 and 8, numbered from
    // 1.
    EXPECT_EQ(edit->shapes()[7].step, 1);
    EXPECT_EQ(edit->shapes()[8].step, 2);
    key(*edit, "t");
    edit->press(0, 60);
    edit->release(0, 60);
    for (const char* typed : {"H", "i", "!", "é"})
        key(*edit, typed);
    // Takes away "é" as a whole, although it is two bytes in UTF-8; removing one byte would leave
    // a broken text.
    key(*edit, "Backspace");
    // While text is being typed Enter ends the text and not the session, which goes on taking keys
    // and clicks below.
    key(*edit, "Enter");
    ASSERT_EQ(edit->shapes().size(), 10u);
    EXPECT_EQ(edit->shapes().back().text, "Hi!");
    // A click of a two-point tool draws nothing.
    key(*edit, "r");
    edit->press(50, 50);
    edit->release(50, 50);
    EXPECT_EQ(edit->shapes().size(), 10u);

    // The picture is the selection's pixels with the shapes drawn in, by the
    // same routine that draws a list of shapes anywhere.
    auto picture = edit->picture();
    ASSERT_TRUE(picture.has_value());
    // Built from the untouched desktop, so the comparison covers both the cropping and the shapes'
    // offset.
    core::RgbaImage expected = region(selection);
    core::render_annotations(expected, edit->shapes());
    EXPECT_TRUE(picture->pixels == expected.pixels);
}

TEST_F(Editing, UndoRedoColoursAndWidthsFromKeysAndTheToolbar)
{
    auto edit = session({0, 0, 100, 100});
    key(*edit, "r");
    // Number keys count from 1 while the toolbar's ids count from 0: key "4" is palette[3], and
    // "colour:1" further down is palette[1].
    key(*edit, "4");
    key(*edit, "]");
    drag(*edit, 10, 10, 50, 50);
    EXPECT_EQ(edit->shapes().back().colour, core::palette[3]);
    EXPECT_EQ(edit->shapes().back().width, core::stroke_widths[2]);
    edit->toolbar_pressed("tool:ellipse");
    edit->toolbar_pressed("colour:1");
    edit->toolbar_pressed("width:0");
    drag(*edit, 20, 20, 60, 60);
    EXPECT_EQ(edit->shapes().back().tool, Tool::ellipse);
    EXPECT_EQ(edit->shapes().back().colour, core::palette[1]);
    EXPECT_EQ(edit->shapes().back().width, core::stroke_widths[0]);

    key(*edit, "z", true);
    ASSERT_EQ(edit->shapes().size(), 1u);
    // With Shift held the key's name arrives in upper case.
    key(*edit, "Z", true, true);
    ASSERT_EQ(edit->shapes().size(), 2u);
    edit->toolbar_pressed("undo");
    edit->toolbar_pressed("undo");
    EXPECT_TRUE(edit->shapes().empty());
    // Both shapes were undone, and redo brings back the rectangle, the first one drawn. The
    // ellipse is still waiting to be redone.
    edit->toolbar_pressed("redo");
    EXPECT_EQ(edit->shapes().size(), 1u);
    // Drawing anew forgets what was undone.
    drag(*edit, 5, 5, 40, 40);
    // The new shape discarded the waiting ellipse, so this redo adds nothing: the rectangle and
    // the new shape make two.
    key(*edit, "Z", true, true);
    EXPECT_EQ(edit->shapes().size(), 2u);

    // The toolbar shows the choices, each with its key.
    std::vector<std::string> active;
    for (const auto& item : edit->toolbar()) {
        if (item.active)
            active.push_back(item.id);
        if (item.id == "tool:pixelate") {
            EXPECT_NE(item.tooltip.find("(X)"), std::string::npos) << item.tooltip;
        }
        if (item.id == "done") {
            EXPECT_NE(item.tooltip.find("(Enter)"), std::string::npos);
        }
    }
    // Comparing the whole list also proves that no second tool, colour or width is shown as
    // chosen.
    EXPECT_EQ(active, (std::vector<std::string> {"tool:ellipse", "colour:1", "width:0"}));
}

TEST_F(Editing, BeforeAnyToolTheSelectionMovesAndResizesOnThePicture)
{
    auto edit = session({0, 20, 100, 80});
    // Inside: the whole selection moves, but not off the picture.
    drag(*edit, 50, 50, 500, 60);
    // The drag asks for 450 to the right and 10 down. The picture ends after x = 279, so a
    // selection 100 wide stops at 180, while y moves freely from 20 to 30.
    EXPECT_EQ(edit->selection(), (shell::DesktopRect {180, 30, 100, 80}));
    // At its bottom-right corner: that corner follows the pointer.
    drag(*edit, 279, 109, 239, 139);
    // The last pixel was at (180 + 100 - 1, 30 + 80 - 1) = (279, 109), where the drag begins.
    // Ending at (239, 139) gives 239 - 180 + 1 = 60 by 139 - 30 + 1 = 110.
    EXPECT_EQ(edit->selection(), (shell::DesktopRect {180, 30, 60, 110}));
    auto picture = edit->picture();
    ASSERT_TRUE(picture.has_value());
    // With no shapes drawn, the picture is the bare desktop at the new place and size.
    EXPECT_TRUE(picture->pixels == region({180, 30, 60, 110}).pixels);
    // Once a tool is chosen, a drag draws.
    key(*edit, "r");
    drag(*edit, 190, 40, 220, 80);
    // The drag began inside the selection, where it would have moved it before the tool was
    // chosen.
    EXPECT_EQ(edit->selection(), (shell::DesktopRect {180, 30, 60, 110}));
    EXPECT_EQ(edit->shapes().size(), 1u);
}

// Select/Move is chosen at first and shown so; it moves the selection only
// while nothing is drawn (what is drawn belongs to the pixels under it: a
// pixelation moved off a password would show it).
TEST_F(Editing, SelectMoveIsChosenAtFirstAndOnlyWhileNothingIsDrawn)
{
    auto edit = session({0, 20, 100, 80});
    // Looks the item up anew on each call, since its state changes during the test.
    auto item = [&](const std::string& id) {
        for (const auto& i : edit->toolbar())
            if (i.id == id)
                return i;
        // A fatal assertion needs a function without a result, so a missing item is noted as a
        // failure and an empty one returned.
        ADD_FAILURE() << "no " << id;
        return shell::ToolbarItem {};
    };
    // The chosen colour and width are active items too, so only ids that start with "tool:" are
    // kept.
    auto active_tools = [&] {
        std::vector<std::string> active;
        for (const auto& i : edit->toolbar())
            if (i.active && i.id.rfind("tool:", 0) == 0)
                active.push_back(i.id);
        return active;
    };
    EXPECT_EQ(edit->toolbar().front().id, "tool:select");
    EXPECT_EQ(active_tools(), std::vector<std::string> {"tool:select"});
    EXPECT_TRUE(item("tool:select").enabled);

    key(*edit, "x");
    drag(*edit, 10, 30, 40, 60);
    ASSERT_EQ(edit->shapes().size(), 1u);
    // Taken while Select/Move is disabled; the later comparison shows that enabling it again gives
    // the toolbar a new version.
    const unsigned long toolbar_before = edit->toolbar_version();
    EXPECT_FALSE(item("tool:select").enabled);
    // Neither the key nor the button goes back to it now.
    key(*edit, "s");
    edit->toolbar_pressed("tool:select");
    EXPECT_EQ(active_tools(), std::vector<std::string> {"tool:pixelate"});
    drag(*edit, 50, 50, 500, 60);
    // The same drag moves the selection to (180, 30) when nothing is drawn, as the test above
    // shows. Here it draws a second pixelation instead.
    EXPECT_EQ(edit->selection(), (shell::DesktopRect {0, 20, 100, 80})) << "the selection stayed";
    EXPECT_EQ(edit->shapes().size(), 2u);

    // Everything undone: it may be chosen again, and the toolbar says so.
    edit->toolbar_pressed("undo");
    edit->toolbar_pressed("undo");
    EXPECT_NE(edit->toolbar_version(), toolbar_before);
    EXPECT_TRUE(item("tool:select").enabled);
    key(*edit, "S");
    EXPECT_EQ(active_tools(), std::vector<std::string> {"tool:select"});
    EXPECT_FALSE(edit->tool().has_value());
    drag(*edit, 50, 50, 90, 60);
    // The pointer went 40 right and 10 down, and so did the selection, from (0, 20).
    EXPECT_EQ(edit->selection(), (shell::DesktopRect {40, 30, 100, 80}));
    // What was undone was drawn on the old place: it is not redone on the new.
    edit->toolbar_pressed("redo");
    EXPECT_TRUE(edit->shapes().empty());

    // Text being typed counts as drawn.
    key(*edit, "t");
    edit->press(60, 60);
    edit->release(60, 60);
    key(*edit, "A");
    // No Enter has been given, so the text is still open, and that is enough to keep the selection
    // in place.
    EXPECT_FALSE(item("tool:select").enabled);
}

// Every button says what it is in words and names its key; its tooltip
// says both.
TEST_F(Editing, EveryToolbarButtonHasAReadableLabelAndATooltipWithItsKey)
{
    auto edit = session({0, 0, 100, 100});
    std::map<std::string, std::pair<std::string, std::string>> shown;
    for (const auto& item : edit->toolbar()) {
        SCOPED_TRACE(item.id);
        EXPECT_FALSE(item.label.empty());
        EXPECT_FALSE(item.tooltip.empty());
        // An item may have no key; one that has must name it in its tooltip.
        if (!item.key.empty()) {
            EXPECT_NE(item.tooltip.find(item.key), std::string::npos) << item.tooltip;
        }
        // Symbols that may not stand in for words in a label or a key.
        for (const char* cryptic : {"^", "⇧", "TT", "Aa"})
            EXPECT_EQ((item.label + item.key).find(cryptic), std::string::npos) << item.label << " " << item.key;
        // Kept by id for the exact checks below, where an id the toolbar lacks would give empty
        // strings and fail the comparison.
        shown[item.id] = {item.label, item.key};
    }
    using Shown = std::pair<std::string, std::string>;
    EXPECT_EQ(shown["tool:select"], (Shown {"Select/Move", "S"}));
    EXPECT_EQ(shown["tool:rectangle"], (Shown {"Rectangle", "R"}));
    EXPECT_EQ(shown["tool:text"], (Shown {"Text", "T"}));
    EXPECT_EQ(shown["copy_text"], (Shown {"Copy text", "Ctrl+Shift+C"}));
    EXPECT_EQ(shown["redo"], (Shown {"Redo", "Ctrl+Shift+Z"}));
    EXPECT_EQ(shown["done"], (Shown {"Save", "Enter"}));
    for (const auto& item : edit->toolbar())
        if (item.id == "colour:0") {
            EXPECT_EQ(item.tooltip, "Red (1)");
        }
}

TEST_F(Editing, EnterSavesAndSharesThePictureEscLeavesNothing)
{
    const shell::DesktopRect selection {10, 10, 150, 90};
    // Puts a window under the overlay's name, so the test can see it being closed.
    app->windows["overlay"] = fakes::FakeWindowState {};
    auto edit = session(selection);
    key(*edit, "x");
    drag(*edit, 20, 20, 80, 60);
    key(*edit, "r");
    drag(*edit, 100, 30, 140, 80);
    // Taken before Enter, to compare with the pixels in the file.
    auto expected = edit->picture();
    ASSERT_TRUE(expected.has_value());
    key(*edit, "Enter");
    std::string printed = run_tasks();
    EXPECT_TRUE(app->windows["overlay"].closed);
    // Searches the whole scratch home, so a second or misplaced picture would be noticed as well.
    auto saved = std::vector<fs::path>();
    for (const auto& entry : fs::recursive_directory_iterator(home.path()))
        if (entry.path().extension() == ".png")
            saved.push_back(entry.path());
    ASSERT_EQ(saved.size(), 1u) << printed;
    std::ifstream in(saved[0], std::ios::binary);
    // Decodes with libpng, so the file is checked by a reader other than the program's own code.
    auto decoded = png_test::decode_with_libpng({std::istreambuf_iterator<char>(in), {}});
    ASSERT_TRUE(decoded.ok) << decoded.message;
    EXPECT_EQ(decoded.width, selection.width);
    EXPECT_TRUE(decoded.rgba == expected->pixels) << "the file holds the edited picture";
    EXPECT_EQ(app->clipboard, commands::file_url(saved[0])) << "shared as a plain capture is";
    // Finished: further keys do nothing.
    key(*edit, "Enter");
    // The count of tasks run is zero, so the second Enter queued no second save.
    EXPECT_EQ(app->run_tasks(), 0u);

    // The first picture has to go, or the search after the cancelled session would find it. The
    // fresh window state below likewise clears the closed flag.
    fs::remove(saved[0]);
    app->windows["overlay"] = fakes::FakeWindowState {};
    auto cancelled = session(selection);
    key(*cancelled, "r");
    drag(*cancelled, 20, 20, 60, 60);
    key(*cancelled, "Escape");
    run_tasks();
    EXPECT_TRUE(app->windows["overlay"].closed);
    for (const auto& entry : fs::recursive_directory_iterator(home.path()))
        EXPECT_NE(entry.path().extension(), ".png") << entry.path();
}

TEST_F(Editing, CtrlCCopiesThePictureAsPngWithoutSaving)
{
    app->windows["overlay"] = fakes::FakeWindowState {};
    auto edit = session({0, 0, 64, 48});
    key(*edit, "a");
    drag(*edit, 5, 5, 50, 40);
    auto expected = edit->picture();
    ASSERT_TRUE(expected.has_value());
    key(*edit, "c", true);
    std::string printed = run_tasks();
    // The size in the message is that of the selection.
    EXPECT_NE(printed.find("Copied the edited capture to the clipboard (64x48)"), std::string::npos) << printed;
    // The clipboard holds a complete PNG, which is decoded and compared by pixels, so the way it
    // was compressed does not matter.
    auto decoded = png_test::decode_with_libpng(app->clipboard_png);
    ASSERT_TRUE(decoded.ok) << decoded.message;
    EXPECT_TRUE(decoded.rgba == expected->pixels);
    EXPECT_TRUE(app->windows["overlay"].closed);
    // The picture may exist on the clipboard alone; nothing is to be written under the home.
    for (const auto& entry : fs::recursive_directory_iterator(home.path()))
        EXPECT_NE(entry.path().extension(), ".png") << entry.path();
}

TEST_F(Editing, TheEditOverlayCarriesTheEditorAndTheTrayOffersIt)
{
    app->manage(std::make_shared<core::OverlayTargets>());
    // A single small screen at the origin, the one the overlay is made for.
    app->fake_screens.screens = {{{0, 0, 64, 48, "only"}, png_test::distinct_pixels(64, 48, 2), false}};
    testing::internal::CaptureStdout();
    ui::create_overlay(app, ui::OverlayMode::edit);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Capture and Edit\n"), std::string::npos);
    // Must come before the lookup below, because operator[] on a map would add an empty window for
    // a missing name.
    ASSERT_TRUE(app->windows.count("overlay"));
    EXPECT_NE(app->windows["overlay"].settings.editor, nullptr);
    app->windows["overlay"].closed = true;
    testing::internal::CaptureStdout();
    ui::create_overlay(app);
    testing::internal::GetCapturedStdout();
    // The same entry held an editor after the first call, so a null here shows that the second
    // call set the window up anew.
    EXPECT_EQ(app->windows["overlay"].settings.editor, nullptr) << "the plain overlay has no editor";
}

} // namespace
