// Desktop bounds, composing the frame, the region command and saving files,
// against fake screens.

#include "command_registry.hpp"
#include "commands/screenshot.hpp"
#include "../support/fake_app.hpp"
#include "../support/scratch_home.hpp"
#include "ui/overlay.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace lumivora;
namespace fs = std::filesystem;

namespace {

// Noise-like pixels so a misplaced block never matches by accident.
shell::RgbaBuffer noise(std::uint32_t width, std::uint32_t height, unsigned seed)
{
    // The generator is seeded, so one seed gives the same pixels on every run, while screens built
    // from different seeds differ and a swapped screen shows up.
    std::mt19937 random(seed);
    shell::RgbaBuffer image {width, height, std::vector<std::uint8_t>(size_t(width) * height * 4)};
    // Each pixel is four bytes and the fourth, alpha, is forced to 255. An opaque source replaces
    // what lies under it when composed, so the tests can compare blocks byte for byte.
    for (size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(random());
    return image;
}

// Rows follow each other without padding: in an image 4 wide, pixel (2, 1) starts at byte (1 * 4 +
// 2) * 4 = 24. Nothing checks the range, so callers must pass coordinates inside the image.
const std::uint8_t* pixel(const shell::RgbaBuffer& image, std::uint32_t x, std::uint32_t y)
{
    return image.pixels.data() + (size_t(y) * image.width + x) * 4;
}

// Compares row by row because the frame is usually wider than the screen, so the block's rows are
// not adjacent in it. The block must lie inside both images.
bool same_block(const shell::RgbaBuffer& frame, std::uint32_t fx, std::uint32_t fy, const shell::RgbaBuffer& screen,
                std::uint32_t sx, std::uint32_t sy, std::uint32_t width, std::uint32_t height)
{
    for (std::uint32_t row = 0; row < height; ++row)
        if (!std::equal(pixel(frame, fx, fy + row), pixel(frame, fx, fy + row) + width * 4,
                        pixel(screen, sx, sy + row)))
            return false;
    return true;
}

// Alpha has to be zero as well as the colours, so an area filled with opaque black does not pass
// as uncovered.
bool transparent_black(const shell::RgbaBuffer& frame, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                       std::uint32_t height)
{
    for (std::uint32_t row = y; row < y + height; ++row)
        for (std::uint32_t column = x; column < x + width; ++column)
            for (int c = 0; c < 4; ++c)
                if (pixel(frame, column, row)[c] != 0)
                    return false;
    return true;
}

// Screens keep the order in which they were added, and pixels(index) follows it. The fake holds
// the very pixels it serves, so a test compares the composed frame with its source.
struct Screens : ::testing::Test {
    fakes::FakeScreens screens;
    void add(const char* name, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, unsigned seed)
    {
        screens.screens.push_back({{x, y, w, h, name}, noise(w, h, seed), false});
    }
    // The reference points into the vector, and a later add() may move the elements, so add all
    // screens before holding on to one.
    shell::RgbaBuffer& pixels(size_t index) { return screens.screens[index].pixels; }
};

TEST_F(Screens, BoundsCoverEveryLayout)
{
    struct Case {
        std::vector<shell::ScreenInfo> screens;
        core::DesktopBounds bounds;
    };
    // The bounds run from the smallest left and top to the largest right and bottom, gaps
    // included. In the last case x spans -2560 to 1280, which is 3840, and y spans -1080 to 300 +
    // 1440 = 1740, which is 2820.
    for (auto c : std::vector<Case> {
             {{{0, 0, 1920, 1080, "a"}}, {0, 0, 1920, 1080}},
             {{{0, 0, 1920, 1080, "a"}, {1920, 0, 1920, 1080, "b"}}, {0, 0, 3840, 1080}},
             {{{-1920, 0, 1920, 1080, "a"}, {0, 0, 1920, 1080, "b"}}, {-1920, 0, 3840, 1080}},
             {{{0, 0, 1920, 1080, "a"}, {0, 1080, 1920, 1080, "b"}}, {0, 0, 1920, 2160}},
             {{{0, 0, 1920, 1080, "a"}, {1920, -200, 1920, 1080, "b"}}, {0, -200, 3840, 1280}},
             {{{0, -1080, 1280, 1024, "a"}, {-2560, 300, 2560, 1440, "b"}}, {-2560, -1080, 3840, 2820}},
         }) {
        auto bounds = core::desktop_bounds(c.screens);
        EXPECT_EQ(bounds.x, c.bounds.x);
        EXPECT_EQ(bounds.y, c.bounds.y);
        EXPECT_EQ(bounds.width, c.bounds.width);
        EXPECT_EQ(bounds.height, c.bounds.height);
    }
}

TEST_F(Screens, ComposeDrawsEachScreenAtItsOffset)
{
    // Left screen at negative x, right one raised: every pixel lands where
    // the screen sits on the desktop, and the uncovered corner stays clear.
    add("left", -400, 0, 400, 300, 1);
    add("right", 0, -100, 300, 300, 2);
    auto list = *screens.list_screens();
    auto bounds = core::desktop_bounds(list);
    // The block positions below are worked out from this origin, so a wrong one stops the test
    // here.
    ASSERT_EQ(bounds.x, -400);
    ASSERT_EQ(bounds.y, -100);
    auto frame = ui::capture_desktop(screens, list, bounds);
    ASSERT_TRUE(frame.ok()) << frame.error();
    // The desktop spans x -400 to 300 and y -100 to 300, hence 700 by 400.
    EXPECT_EQ(frame->width, 700u);
    EXPECT_EQ(frame->height, 400u);
    // A screen's place in the frame is its desktop position minus the origin: left goes to (-400 +
    // 400, 0 + 100) = (0, 100), right to (0 + 400, -100 + 100) = (400, 0).
    EXPECT_TRUE(same_block(*frame, 0, 100, pixels(0), 0, 0, 400, 300));
    EXPECT_TRUE(same_block(*frame, 400, 0, pixels(1), 0, 0, 300, 300));
    EXPECT_TRUE(transparent_black(*frame, 0, 0, 400, 100));
    // The right screen ends at frame row 300 and the frame at row 400, so 100 rows under it stay
    // uncovered.
    EXPECT_TRUE(transparent_black(*frame, 400, 300, 300, 100));
}

TEST_F(Screens, StackedScreensKeepBothHalves)
{
    // Both screens are as wide as the frame, so the second one's rows start right after the first
    // one's, at byte 100 * 200 * 4 = 80000. A missing vertical offset would overwrite the top
    // half.
    add("top", 0, 0, 200, 100, 3);
    add("bottom", 0, 100, 200, 100, 4);
    auto list = *screens.list_screens();
    auto frame = ui::capture_desktop(screens, list, core::desktop_bounds(list));
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->width, 200u);
    EXPECT_EQ(frame->height, 200u);
    EXPECT_TRUE(same_block(*frame, 0, 0, pixels(0), 0, 0, 200, 100));
    EXPECT_TRUE(same_block(*frame, 0, 100, pixels(1), 0, 0, 200, 100));
}

TEST_F(Screens, CaptureErrorNamesTheScreen)
{
    add("a", 0, 0, 100, 100, 5);
    add("b", 100, 0, 100, 100, 6);
    // Only the second screen fails, after the first could already have been drawn. The result must
    // still be an error, not a partly filled frame.
    screens.screens[1].fails = true;
    auto list = *screens.list_screens();
    auto frame = ui::capture_desktop(screens, list, core::desktop_bounds(list));
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error(), "Failed to capture screen: screen went away");
}

TEST(OverlayImage, ClipsAndBlends)
{
    shell::RgbaBuffer target {4, 1, std::vector<std::uint8_t>(16, 0)};
    // One pixel at alpha 128 and one fully transparent pixel whose colour bytes are not zero.
    shell::RgbaBuffer half {2, 1, {200, 100, 50, 128, 10, 20, 30, 0}};
    core::overlay_image(target, half, 3, 0); // second pixel falls outside
    // Column 3 is bytes 12 to 15. Over a clear pixel the source keeps its colour and alpha;
    // scaling the colour by alpha would give about 100, 50, 25 instead of 200, 100, 50.
    EXPECT_EQ(std::vector<std::uint8_t>(target.pixels.begin() + 12, target.pixels.end()),
              (std::vector<std::uint8_t> {200, 100, 50, 128}));
    // The transparent pixel lands on column 0, where a plain copy would leave 10, 20, 30 behind.
    core::overlay_image(target, half, -1, 0); // first pixel falls outside; alpha 0 changes nothing
    EXPECT_EQ(std::vector<std::uint8_t>(target.pixels.begin(), target.pixels.begin() + 4),
              (std::vector<std::uint8_t> {0, 0, 0, 0}));
    core::overlay_image(target, half, 10, 10); // wholly outside: nothing
}

// The region command against a stored frame, in a scratch pictures folder.
struct Region : ::testing::Test {
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    core::FrameStore store;
    // Must be declared before home, which is initialised from it; members are initialised in
    // declaration order.
    testsupport::ScratchHome scratch {"region"};
    const fs::path home = scratch.path();
    // As wide as two 1920 pixel screens side by side, so an origin of -1920 puts the left half at
    // negative desktop coordinates.
    shell::RgbaBuffer image = noise(3840, 1080, 9);

    // The image is copied into each frame, so a test can store a new one after a command has used
    // up the last.
    void store_frame(std::int32_t x, std::int32_t y) { store.replace({image, x, y}); }

    shell::Result<std::string> run(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                                   std::string* out = nullptr)
    {
        // The command logs to stdout, and some tests check those lines. The capture ends before
        // anything is asserted, so a failing test does not leave it open for the next.
        testing::internal::CaptureStdout();
        auto result = commands::capture_selected_region(app, store, x, y, w, h);
        std::string printed = testing::internal::GetCapturedStdout();
        if (out)
            *out = printed;
        return result;
    }
    // Looking means taking, which empties the store, so a frame that was found is put back and the
    // check leaves the store as it was.
    bool frame_left()
    {
        std::optional<core::StoredFrame> frame;
        frame = store.take();
        if (frame)
            store.replace(std::move(*frame));
        return frame.has_value();
    }
};

TEST_F(Region, SavesTheBlockAndAnswersWithItsAddress)
{
    store_frame(0, 0);
    std::string printed;
    auto url = run(100, 50, 200, 100, &printed);
    ASSERT_TRUE(url.ok()) << url.error();
    // This has to come after run(), which creates the folder: canonical() throws on a missing
    // path. The address is expected to hold the path with symbolic links resolved.
    fs::path folder = fs::canonical(home / "Pictures" / "Lumivista Screenshots");
    // The folder's one space is the only byte the address escapes here.
    std::string encoded = folder.string();
    // 21 is the length of the folder's name with its plain space.
    encoded.replace(encoded.find("Lumivista Screenshots"), 21, "Lumivista%20Screenshots");
    // rfind with position 0 tests for a prefix. Only the start is compared because the rest of the
    // file name depends on the time of the capture.
    ASSERT_EQ(url->rfind("file://" + encoded + "/screenshot_", 0), 0u) << *url;
    EXPECT_NE(printed.find("Capture Selected Region Requested: x: 100 -- y: 50 -- width: 200 -- height: 100\n"),
              std::string::npos);
    EXPECT_NE(printed.find("Full image dimensions: 3840x1080 with origin at (0, 0)\n"), std::string::npos);
    EXPECT_NE(printed.find("Cropping at adjusted_x: 100, adjusted_y: 50, width: 200, height: 100\n"),
              std::string::npos);
    EXPECT_NE(printed.find("Returning local URL: " + *url + "\n"), std::string::npos);
    EXPECT_FALSE(frame_left()) << "a frame is used once";
    auto files = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    EXPECT_EQ(files, 1) << "no temporary file may be left behind";
}

TEST_F(Region, NegativeOriginSelectsFromTheLeftScreen)
{
    store_frame(-1920, 0);
    std::string printed;
    // Desktop x -1900 minus the origin -1920 gives column 20 of the image.
    ASSERT_TRUE(run(-1900, 10, 50, 50, &printed).ok());
    EXPECT_NE(printed.find("Cropping at adjusted_x: 20, adjusted_y: 10, width: 50, height: 50\n"), std::string::npos);
}

TEST_F(Region, Refusals)
{
    struct Case {
        std::int32_t x, y;
        std::uint32_t w, h;
        std::int32_t origin_x;
        const char* error;
        bool frame_kept;
    };
    // Zero sizes are refused before the frame is taken, so it is kept; a region outside the image
    // is refused afterwards, and the frame is gone. A negative offset appears in the message as an
    // unsigned 32-bit number, -10 as 4294967286, but the end is summed in a wider type: 2147483647
    // + 4294967295 gives 6442450942. If that sum wrapped around, a huge width could pass the
    // bounds check.
    for (auto c : std::vector<Case> {
             {0, 0, 0, 10, 0, "Invalid screenshot region: zero width or height", true},
             {0, 0, 10, 0, 0, "Invalid screenshot region: zero width or height", true},
             {3800, 0, 41, 10, 0, "Capture region out of bounds: x=3800..3841, y=0..10, image=3840x1080", false},
             {-10, 0, 100, 10, 0, "Capture region out of bounds: x=4294967286..4294967386, y=0..10, image=3840x1080",
              false},
             {0, 1000, 10, 81, 0, "Capture region out of bounds: x=0..10, y=1000..1081, image=3840x1080", false},
             {-1921, 0, 10, 10, -1920,
              "Capture region out of bounds: x=4294967295..4294967305, y=0..10, image=3840x1080", false},
             {2147483647, 0, 4294967295u, 1, 0,
              "Capture region out of bounds: x=2147483647..6442450942, y=0..1, image=3840x1080", false},
         }) {
        // Stored again for each case, since an out-of-bounds request uses the frame up.
        store_frame(c.origin_x, 0);
        auto result = run(c.x, c.y, c.w, c.h);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(frame_left(), c.frame_kept) << c.error;
        (void)store.take();
    }
}

TEST_F(Region, ExactlyAtTheEdgeIsAccepted)
{
    store_frame(0, 0);
    // The end of a region is exclusive: 3800 + 40 = 3840 and 1070 + 10 = 1080 just equal the image
    // size.
    EXPECT_TRUE(run(3800, 1070, 40, 10).ok());
}

TEST_F(Region, SecondCallHasNoFrame)
{
    store_frame(0, 0);
    ASSERT_TRUE(run(0, 0, 10, 10).ok());
    // The arguments are those that just succeeded, so only the used-up frame can explain the
    // refusal.
    auto second = run(0, 0, 10, 10);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "No stored frame available");
}

TEST_F(Region, UnwritableFolderIsASaveError)
{
    fs::create_directories(home / "Pictures");
    // A plain file under the folder's name stops the folder from being created even for root,
    // which removed write permissions would not. The temporary stream closes at the end of the
    // statement, so the file is there before the command runs.
    std::ofstream(home / "Pictures" / "Lumivista Screenshots") << "a file where the folder should be";
    store_frame(0, 0);
    std::string printed;
    auto result = run(0, 0, 10, 10, &printed);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("Error saving screenshot: ", 0), 0u) << result.error();
    EXPECT_NE(printed.find("Could not create screenshots directory\n"), std::string::npos);
}

TEST(SaveScreenshot, CollisionsGetASuffixAndNothingIsReplaced)
{
    // The process id keeps parallel runs apart, and remove_all clears what an aborted run with the
    // same id may have left.
    fs::path folder = fs::temp_directory_path() / ("lumivora-save-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<std::uint8_t> first {1, 2, 3}, second {4, 5}, third {6};
    // All three saves share one time stamp, so the second and third must find a free name by
    // counting up from -1.
    auto a = commands::save_screenshot(folder, 1700000000, first);
    auto b = commands::save_screenshot(folder, 1700000000, second);
    auto c = commands::save_screenshot(folder, 1700000000, third);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(a->filename(), "screenshot_1700000000.png");
    EXPECT_EQ(b->filename(), "screenshot_1700000000-1.png");
    EXPECT_EQ(c->filename(), "screenshot_1700000000-2.png");
    // The sizes differ on purpose: had a later save replaced the first file, this would not be 3.
    EXPECT_EQ(fs::file_size(*a), 3u);
    EXPECT_EQ(fs::file_size(*b), 2u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
    fs::remove_all(folder);
}

TEST(SaveScreenshot, TheUmaskDecidesWhoMayReadACapture)
{
    fs::path folder = fs::temp_directory_path() / ("lumivora-save-mode-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::vector<std::uint8_t> png {1, 2, 3};
    // The umask belongs to the whole process, so the old value is kept and put back before the
    // first assertion, which could leave the test early.
    mode_t previous = ::umask(027);
    // Each save has its own time stamp, so no name collides.
    auto group_only = commands::save_screenshot(folder, 1700000000, png);
    ::umask(077);
    auto private_one = commands::save_screenshot(folder, 1700000001, png);
    ::umask(022);
    auto everyone = commands::save_screenshot(folder, 1700000002, png);
    ::umask(previous);
    ASSERT_TRUE(group_only.ok() && private_one.ok() && everyone.ok());
    // perms::all covers the nine read, write and execute bits; the mask drops the others.
    auto mode
        = [](const fs::path& path) { return static_cast<mode_t>(fs::status(path).permissions() & fs::perms::all); };
    // New files ask for 0666 and the umask removes bits: 0666 without 027 is 0640, without 077 is
    // 0600, without 022 is 0644. A file left at the 0600 of a private temporary would fail here
    // and in the last check.
    EXPECT_EQ(mode(*group_only), 0640u);
    EXPECT_EQ(mode(*private_one), 0600u);
    EXPECT_EQ(mode(*everyone), 0644u);
    fs::remove_all(folder);
}

TEST(RegionCommand, DispatcherRejectsFractionsAndNegativeSizes)
{
    auto app = std::make_shared<fakes::FakeApp>();
    auto store = std::make_shared<core::FrameStore>();
    app->manage(store);
    // A usable frame is in place, so the refusals below come from the arguments alone.
    store->replace({noise(100, 100, 1), 0, 0});
    for (const char* args : {R"({"x": 10.5, "y": 0, "width": 5, "height": 5})",
                             R"({"x": 0, "y": 0, "width": -1, "height": 5})", R"({"x": 0, "y": 0, "width": 5})"}) {
        auto answer = std::make_shared<fakes::Answer>();
        dispatch_command(command_table(), {"capture_selected_region", nlohmann::json::parse(args), nullptr, app,
                                           fakes::capture_answer(answer)});
        app->run_tasks();
        // Queued tasks have run by now, so a second, late answer would be counted too.
        ASSERT_EQ(answer->count, 1);
        EXPECT_FALSE(answer->resolved);
        EXPECT_EQ(answer->value.get<std::string>().rfind("invalid args `", 0), 0u) << answer->value;
    }
    EXPECT_TRUE(store->take().has_value()) << "a rejected request must not touch the frame";
}

} // namespace

namespace {

struct FolderCommands : ::testing::Test {
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    testsupport::ScratchHome scratch {"folder"};
    const fs::path home = scratch.path();
    // Unlike the other helpers, this does not run queued tasks: the tests read the answer at once,
    // so these commands must answer during the dispatch itself.
    std::shared_ptr<fakes::Answer> send(const char* command)
    {
        auto answer = std::make_shared<fakes::Answer>();
        dispatch_command(command_table(),
                         {command, nlohmann::json::object(), nullptr, app, fakes::capture_answer(answer)});
        return answer;
    }
};

TEST_F(FolderCommands, GetReturnsTheFolderCapturesAreSavedIn)
{
    auto answer = send("get_screenshots_dir");
    EXPECT_TRUE(answer->resolved);
    EXPECT_EQ(answer->value, (home / "Pictures" / "Lumivista Screenshots").string());
    EXPECT_FALSE(fs::exists(home / "Pictures")) << "asking creates nothing";
}

TEST_F(FolderCommands, GetRefusesAFolderNameThatIsNotUtf8)
{
    // A pictures folder named in another encoding (Latin-1 "Bilder\xe4") cannot be sent as JSON text.
    fs::create_directories(home / ".config");
    // In UTF-8 the byte e4 must be followed by two continuation bytes; here the name ends after
    // it. $HOME is written literally, to be expanded by whoever reads the file.
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Bilder\xe4\"\n";
    auto answer = send("get_screenshots_dir");
    EXPECT_FALSE(answer->resolved);
    EXPECT_EQ(answer->value, "Failed to convert screenshots directory to string");
}

TEST_F(FolderCommands, OpenCreatesTheFolderOnceAndOpensIt)
{
    fs::path folder = home / "Pictures" / "Lumivista Screenshots";
    auto first = send("open_screenshots_dir");
    EXPECT_TRUE(first->resolved) << first->value;
    EXPECT_TRUE(fs::is_directory(folder));
    // A file placed between the two calls shows that the second one keeps the existing folder and
    // its contents.
    std::ofstream(folder / "keep.png") << "x";
    auto second = send("open_screenshots_dir");
    EXPECT_TRUE(second->resolved);
    EXPECT_TRUE(fs::exists(folder / "keep.png"));
    EXPECT_EQ(app->opened, (std::vector<std::string> {folder.string(), folder.string()}));
}

TEST_F(FolderCommands, OpenReportsAFolderThatCannotBeMade)
{
    // Here the file blocks the parent, Pictures, so the folder inside it cannot be made either.
    std::ofstream(home / "Pictures") << "a file where the folder should be";
    auto answer = send("open_screenshots_dir");
    EXPECT_FALSE(answer->resolved);
    EXPECT_EQ(answer->value.get<std::string>().rfind("Failed to create screenshots directory: ", 0), 0u)
        << answer->value;
    // After a failed creation the shell must not be asked to open anything.
    EXPECT_TRUE(app->opened.empty());
}

} // namespace
