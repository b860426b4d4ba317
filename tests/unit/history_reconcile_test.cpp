// Captures whose file was written but whose history entry was not (the
// program ended between the two): the screenshots folder compared with the
// history at start, PNGs checked with libpng.

#include "../png/png_test_support.hpp"
#include "../support/scratch_home.hpp"

#include "core/history.hpp"
#include "core/history_reconcile.hpp"
#include "core/image.hpp"
#include "core/png_encoder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <zlib.h>

using namespace lumivora;
namespace fs = std::filesystem;

namespace history_reconcile {

shell::RgbaBuffer opaque_noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed)
{
    shell::RgbaBuffer image = png_test::distinct_pixels(width, height, seed);
    for (std::size_t i = 3; i < image.pixels.size(); i += 4)
        image.pixels[i] = 255;
    return image;
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> png_of(const shell::RgbaBuffer& image)
{
    auto png = core::encode_png(image);
    EXPECT_TRUE(png.ok());
    return png.ok() ? *png : std::vector<std::uint8_t> {};
}

std::map<std::string, core::HistoryEntry> entries_by_name(core::CaptureHistory& history)
{
    std::map<std::string, core::HistoryEntry> found;
    auto page = history.page(0, 1000);
    EXPECT_TRUE(page.ok());
    if (page.ok()) {
        for (auto& entry : page->entries)
            found[fs::path(entry.path).filename().string()] = entry;
    }
    return found;
}

TEST(CaptureFileTime, OnlyTheNamesACaptureIsGiven)
{
    struct Case {
        const char* name;
        std::optional<std::int64_t> time;
    };
    for (const Case& c : std::initializer_list<Case> {
             {"screenshot_1700000000.png", 1700000000},
             {"screenshot_1700000000-1.png", 1700000000},
             {"screenshot_1700000000-999.png", 1700000000},
             {"screenshot_0.png", 0},
             {"screenshot_.png", std::nullopt},
             {"screenshot_17-.png", std::nullopt},
             {"screenshot_17-01.png", std::nullopt},
             {"screenshot_17-1-2.png", std::nullopt},
             {"screenshot_1700000000.PNG", std::nullopt},
             {"screenshot_1700000000.png.tmp", std::nullopt},
             {".screenshot_1700000000.png.1234.abcd.tmp", std::nullopt},
             {"screenshot_-5.png", std::nullopt},
             {"screenshot_12a.png", std::nullopt},
             {"screenshot_1234567890123456789.png", std::nullopt},
             {"notes.png", std::nullopt},
             {"screenshot_1700000000", std::nullopt},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::capture_file_time(c.name), c.time);
    }
}

struct Reconcile : ::testing::Test {
    testsupport::ScratchHome home {"reconcile"};
    fs::path folder = home.path() / "Pictures" / "Lumivista Screenshots";
    core::CaptureHistory history {home.path() / "data" / "history.sqlite"};

    void SetUp() override { fs::create_directories(folder); }
};

TEST_F(Reconcile, AFileWithoutItsEntryIsAddedWithItsSizeDimensionsAndThumbnail)
{
    // Listed already, with its link: left exactly as it is.
    const auto listed_png = png_of(opaque_noise(50, 40, 1));
    write_bytes(folder / "screenshot_1000.png", listed_png);
    core::HistoryEntry listed;
    listed.path = (folder / "screenshot_1000.png").string();
    listed.time = 1000;
    listed.size = listed_png.size();
    listed.width = 50;
    listed.height = 40;
    listed.thumbnail = {9, 9, 9};
    ASSERT_TRUE(history.record_saved(listed).ok());
    ASSERT_TRUE(history.record_shared(listed.path, "https://s/a", "https://s/a.png", "https://s/a/delete").ok());

    // The one a kill cut off, larger than a thumbnail; and a second in the
    // same second.
    const shell::RgbaBuffer picture = opaque_noise(400, 300, 2);
    const auto cut_off = png_of(picture);
    write_bytes(folder / "screenshot_2000.png", cut_off);
    const shell::RgbaBuffer small = opaque_noise(30, 20, 3);
    write_bytes(folder / "screenshot_2000-1.png", png_of(small));

    auto outcome = core::reconcile_history(history, folder, 240, 135);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->missing, 2u);
    EXPECT_EQ(outcome->added, 2u);

    auto entries = entries_by_name(history);
    ASSERT_EQ(entries.size(), 3u);
    const auto& kept = entries["screenshot_1000.png"];
    EXPECT_EQ(kept.link, "https://s/a");
    EXPECT_EQ(kept.delete_link, "https://s/a/delete");
    EXPECT_EQ(kept.thumbnail, (std::vector<std::uint8_t> {9, 9, 9}));

    const auto& added = entries["screenshot_2000.png"];
    EXPECT_EQ(added.path, (folder / "screenshot_2000.png").string());
    EXPECT_EQ(added.time, 2000);
    EXPECT_EQ(added.size, cut_off.size());
    EXPECT_EQ(added.width, 400u);
    EXPECT_EQ(added.height, 300u);
    EXPECT_TRUE(added.link.empty());
    // The thumbnail is the capture's own, as the capture road makes it.
    auto thumbnail = png_test::decode_with_libpng(added.thumbnail);
    ASSERT_TRUE(thumbnail.ok) << thumbnail.message;
    const shell::RgbaBuffer expected = core::shrink_to_fit(picture, 240, 135);
    EXPECT_EQ(thumbnail.width, expected.width);
    EXPECT_EQ(thumbnail.height, expected.height);
    EXPECT_TRUE(thumbnail.rgba == expected.pixels) << "the thumbnail's pixels differ from the picture's";

    const auto& second = entries["screenshot_2000-1.png"];
    EXPECT_EQ(second.time, 2000);
    EXPECT_EQ(second.width, 30u);
    auto small_thumbnail = png_test::decode_with_libpng(second.thumbnail);
    ASSERT_TRUE(small_thumbnail.ok);
    EXPECT_TRUE(small_thumbnail.rgba == small.pixels);

    // The same again finds nothing to do.
    auto again = core::reconcile_history(history, folder, 240, 135);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->missing, 0u);
    EXPECT_EQ(again->added, 0u);
    EXPECT_EQ(entries_by_name(history).size(), 3u);
}

TEST_F(Reconcile, OnlyRegularPngFilesNamedAsCapturesAndNotRemovedByTheUser)
{
    const auto png = png_of(opaque_noise(20, 10, 4));
    // Removed from the history by the user: its file stays and is not
    // brought back.
    write_bytes(folder / "screenshot_3000.png", png);
    core::HistoryEntry removed;
    removed.path = (folder / "screenshot_3000.png").string();
    removed.time = 3000;
    auto id = history.record_saved(removed);
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(history.remove(*id).ok());
    // Not ours: another name, a link, a text, a FIFO, a folder, a file
    // being written.
    write_bytes(folder / "notes.png", png);
    write_bytes(home.path() / "elsewhere.png", png);
    fs::create_symlink(home.path() / "elsewhere.png", folder / "screenshot_4000.png");
    std::ofstream(folder / "screenshot_5000.png") << "not a picture";
    write_bytes(folder / "screenshot_5001.png", std::vector<std::uint8_t>(png.begin(), png.begin() + 40));
    ASSERT_EQ(::mkfifo((folder / "screenshot_6000.png").c_str(), 0600), 0);
    fs::create_directory(folder / "screenshot_7000.png");
    write_bytes(folder / ".screenshot_8000.png.77.0000abcd.tmp", png);
    // A small file claiming a huge picture is not decoded.
    auto huge = png;
    const std::uint32_t side = 20000;
    for (std::size_t at : {16u, 20u}) {
        for (std::size_t i = 0; i < 4; ++i)
            huge[at + i] = static_cast<std::uint8_t>(side >> (24 - 8 * i));
    }
    // Its header's checksum made right again, so only the size refuses it.
    const auto crc = static_cast<std::uint32_t>(crc32(0, huge.data() + 12, 17));
    for (std::size_t i = 0; i < 4; ++i)
        huge[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    EXPECT_FALSE(core::decode_capture_png(std::string_view(reinterpret_cast<const char*>(huge.data()), huge.size())));
    write_bytes(folder / "screenshot_9000.png", huge);

    auto outcome = core::reconcile_history(history, folder, 240, 135);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->added, 0u);
    EXPECT_EQ(outcome->missing, 6u) << "the link, the two texts, the FIFO, the folder and the huge one";
    EXPECT_TRUE(entries_by_name(history).empty());

    // A new capture under the removed name is listed, and stays after the
    // next comparison.
    ASSERT_TRUE(history.record_saved(removed).ok());
    ASSERT_TRUE(core::reconcile_history(history, folder, 240, 135).ok());
    EXPECT_EQ(entries_by_name(history).count("screenshot_3000.png"), 1u);
}

TEST_F(Reconcile, AMissingFolderAddsNothingAndListedCapturesAreNotOpened)
{
    auto none = core::reconcile_history(history, home.path() / "no such folder", 240, 135);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_EQ(none->missing, 0u);

    // A large folder whose captures are all listed: only names are looked
    // at. Their files are FIFOs, which would count as missing if one were
    // opened; none is, so none counts as missing.
    for (int i = 0; i < 500; ++i) {
        fs::path file = folder / ("screenshot_" + std::to_string(10000 + i) + ".png");
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        core::HistoryEntry entry;
        entry.path = file.string();
        entry.time = 10000 + i;
        ASSERT_TRUE(history.record_saved(entry).ok());
    }
    auto outcome = core::reconcile_history(history, folder, 240, 135);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->missing, 0u);
    EXPECT_EQ(outcome->added, 0u);
}

} // namespace history_reconcile
