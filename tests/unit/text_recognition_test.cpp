// Copying the text of a capture: known text rendered the way screens show it,
// at 100 % and 200 %, read back with Tesseract; a picture without text; and
// pixelated text that must stay unreadable.

#include "../support/text_fixture.hpp"

#include "core/annotations.hpp"
#include "core/text_recognition.hpp"

#include <gtest/gtest.h>

using namespace lumivora;

namespace {

TEST(TextRecognition, ClearScreenTextAtBothScalesIsReadAlmostWhole)
{
    // Scale 1 is traced as 100 % and scale 2 as 200 %.
    for (int scale : {1, 2}) {
        SCOPED_TRACE(std::to_string(scale * 100) + " %");
        core::RgbaImage picture = testsupport::screen_text(testsupport::fixture_lines, scale);
        auto read = core::recognise_text(picture);
        ASSERT_TRUE(read.ok()) << read.error();
        const std::string expected = testsupport::joined(testsupport::fixture_lines);
        double accuracy = testsupport::character_accuracy(expected, *read);
        // A share rather than an exact match, because recognition may misread single characters;
        // 0.95 still fails a lost line or a garbled passage.
        EXPECT_GE(accuracy, 0.95) << "read:\n" << *read;
    }
}

TEST(TextRecognition, APictureWithoutTextGivesNone)
{
    // Four bytes for each pixel: 300 x 120 x 4 = 144000.
    core::RgbaImage blank {300, 120, std::vector<std::uint8_t>(300 * 120 * 4, 0)};
    for (std::size_t i = 0; i < blank.pixels.size(); i += 4) {
        // The fourth byte makes each pixel opaque; left at zero, the picture would be fully
        // transparent instead of one flat colour.
        blank.pixels[i] = 40, blank.pixels[i + 1] = 90, blank.pixels[i + 2] = 160, blank.pixels[i + 3] = 255;
    }
    auto read = core::recognise_text(blank);
    ASSERT_TRUE(read.ok()) << read.error();
    // Finding no text is a success with an empty string, not an error.
    EXPECT_EQ(*read, "");
}

TEST(TextRecognition, PixelatedTextCannotBeReadBack)
{
    const std::vector<std::string> lines {"Account: 4242 8888 1234", "Password: hunter2secret"};
    core::RgbaImage picture = testsupport::screen_text(lines, 1);
    auto clear = core::recognise_text(picture);
    ASSERT_TRUE(clear.ok());
    // The control: the later absence of the words proves something only if they could be read
    // before pixelation.
    ASSERT_NE(clear->find("hunter2secret"), std::string::npos) << "the fixture must be readable first: " << *clear;
    core::Shape hide;
    hide.tool = core::Tool::pixelate;
    // Two opposite corners, so the shape covers the whole picture.
    hide.points = {{0, 0}, {double(picture.width), double(picture.height)}};
    // Changes `picture` itself, so the second recognition sees the pixelated version.
    core::render_annotations(picture, {hide});
    auto hidden = core::recognise_text(picture);
    ASSERT_TRUE(hidden.ok());
    // Searches for fragments instead of whole strings, so even a partly recovered secret fails.
    EXPECT_EQ(hidden->find("hunter"), std::string::npos) << *hidden;
    EXPECT_EQ(hidden->find("4242"), std::string::npos) << *hidden;
}

} // namespace
