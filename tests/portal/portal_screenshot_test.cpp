// The screenshot portal as a screen source, against a stand-in portal on a
// private bus that serves pictures of noise the tests wrote.

#include "portal_test_support.hpp"

#include "shell/wayland/portal_screenshot.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using portaltest::cut;
using portaltest::noise;
using portaltest::PortalDesk;
using portaltest::write_png;
using shell::RgbaBuffer;
using shell::ScreenInfo;
using shell::wayland::Output;

// A test fails rather than waits when the source ignores its deadline.
constexpr auto test_deadline = 5000ms;

::testing::AssertionResult same_pixels(const RgbaBuffer& actual, const RgbaBuffer& expected)
{
    if (actual.width != expected.width || actual.height != expected.height) {
        return ::testing::AssertionFailure() << "size " << actual.width << "×" << actual.height << ", expected "
                                             << expected.width << "×" << expected.height;
    }
    for (std::size_t i = 0; i < expected.pixels.size(); ++i) {
        if (actual.pixels[i] != expected.pixels[i]) {
            const std::size_t pixel = i / 4;
            return ::testing::AssertionFailure() << "first difference at (" << pixel % expected.width << ", "
                                                 << pixel / expected.width << ") channel " << i % 4;
        }
    }
    return ::testing::AssertionSuccess();
}

class PortalSource : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto desk = PortalDesk::start_bus(m_folder.path());
        ASSERT_TRUE(desk.ok()) << desk.error();
        m_desk = std::move(*desk);
    }

    std::filesystem::path picture_path() const { return m_folder.path() / "shot.png"; }

    // Writes `picture` where the stand-in's answer points, and starts it.
    void serve(const RgbaBuffer& picture, PortalDesk::Answer answer = PortalDesk::Answer::picture)
    {
        auto written = write_png(picture_path(), picture);
        ASSERT_TRUE(written.ok()) << written.error();
        auto started = m_desk->start_portal(answer, picture_path());
        ASSERT_TRUE(started.ok()) << started.error();
    }

    std::unique_ptr<shell::ScreenSource> source(std::vector<Output> outputs,
                                                std::chrono::milliseconds deadline = test_deadline)
    {
        return shell::wayland::portal_detail::make_portal_screen_source(
            [outputs]() -> shell::Result<std::vector<Output>> { return outputs; }, m_desk->address(), deadline);
    }

    std::uint32_t calls()
    {
        auto count = m_desk->calls();
        EXPECT_TRUE(count.ok()) << count.error();
        return count.ok() ? *count : 0;
    }

    portaltest::ScratchFolder m_folder {"portal"};
    std::unique_ptr<PortalDesk> m_desk;
};

Output output(const char* name, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
              std::int32_t scale)
{
    return Output {
        name,  x,      y,    static_cast<std::int32_t>(width) / scale, static_cast<std::int32_t>(height) / scale,
        width, height, scale};
}

// With or without an alpha channel in the file: screens are opaque.
class OneOutput : public PortalSource, public ::testing::WithParamInterface<bool> {};

TEST_P(OneOutput, AtScaleOneIsTheNoiseExactly)
{
    const auto picture = noise(320, 200, 1);
    auto file = picture;
    for (std::size_t i = 3; i < file.pixels.size(); i += 4) {
        file.pixels[i] = static_cast<std::uint8_t>(i * 37 / 4);
    }
    ASSERT_TRUE(write_png(picture_path(), file, GetParam()).ok());
    auto started = m_desk->start_portal(PortalDesk::Answer::picture, picture_path());
    ASSERT_TRUE(started.ok()) << started.error();
    auto source = this->source({output("eDP-1", 0, 0, 320, 200, 1)});

    auto screens = source->list_screens();
    ASSERT_TRUE(screens.ok()) << screens.error();
    ASSERT_EQ(screens->size(), 1u);
    EXPECT_EQ((*screens)[0].name, "eDP-1");
    EXPECT_EQ((*screens)[0].width, 320u);
    EXPECT_EQ((*screens)[0].height, 200u);

    auto shot = source->capture((*screens)[0]);
    ASSERT_TRUE(shot.ok()) << shot.error();
    EXPECT_TRUE(same_pixels(*shot, picture));
    EXPECT_EQ(calls(), 1u);
}

INSTANTIATE_TEST_SUITE_P(PortalSource, OneOutput, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? std::string("RgbaFile") : std::string("RgbFile");
});

// Outputs at scale 1 in several arrangements: each capture is its own
// rectangle of the picture, which covers the bounding box of the layout.
TEST_F(PortalSource, OutputsAtScaleOneAreTheirRectanglesOfThePicture)
{
    struct Case {
        const char* layout;
        std::vector<Output> outputs;
        std::uint32_t picture_width;
        std::uint32_t picture_height;
    };
    const std::vector<Case> cases {
        {"side by side", {output("A", 0, 0, 160, 100, 1), output("B", 160, 0, 160, 100, 1)}, 320, 100},
        {"offset, of two sizes", {output("A", 0, 0, 200, 120, 1), output("B", 200, 40, 120, 80, 1)}, 320, 120},
        {"left of the origin", {output("A", -96, 10, 96, 64, 1), output("B", 0, 0, 128, 80, 1)}, 224, 80},
    };
    ASSERT_NO_FATAL_FAILURE(serve(noise(8, 8, 0)));
    std::uint32_t seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        // The stand-in answers with whatever the file holds at the time.
        const auto picture = noise(c.picture_width, c.picture_height, ++seed);
        ASSERT_TRUE(write_png(picture_path(), picture).ok());
        auto source = this->source(c.outputs);
        std::int32_t left = 0;
        std::int32_t top = 0;
        for (const auto& o : c.outputs) {
            left = std::min(left, o.x);
            top = std::min(top, o.y);
        }
        for (const auto& o : c.outputs) {
            SCOPED_TRACE(o.name);
            auto shot = source->capture(shell::wayland::screen_of(o));
            ASSERT_TRUE(shot.ok()) << shot.error();
            EXPECT_TRUE(same_pixels(*shot, cut(picture, static_cast<std::uint32_t>(o.x - left),
                                               static_cast<std::uint32_t>(o.y - top), o.width, o.height)));
        }
    }
}

TEST_F(PortalSource, FreezeTakesOnePictureForAllOutputsUntilThaw)
{
    const std::vector<Output> outputs {output("A", 0, 0, 160, 100, 1), output("B", 160, 0, 160, 100, 1)};
    const auto frozen = noise(320, 100, 2);
    ASSERT_NO_FATAL_FAILURE(serve(frozen));
    auto source = this->source(outputs);

    ASSERT_TRUE(source->freeze().ok());
    EXPECT_EQ(calls(), 1u);
    // What the portal would answer now no longer matters.
    const auto later = noise(320, 100, 3);
    ASSERT_TRUE(write_png(picture_path(), later).ok());

    auto a = source->capture(shell::wayland::screen_of(outputs[0]));
    auto b = source->capture(shell::wayland::screen_of(outputs[1]));
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_TRUE(same_pixels(*a, cut(frozen, 0, 0, 160, 100)));
    EXPECT_TRUE(same_pixels(*b, cut(frozen, 160, 0, 160, 100)));
    EXPECT_EQ(calls(), 1u);

    // Thawed, every capture asks again and sees the present.
    source->thaw();
    auto again = source->capture(shell::wayland::screen_of(outputs[1]));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(same_pixels(*again, cut(later, 160, 0, 160, 100)));
    auto once_more = source->capture(shell::wayland::screen_of(outputs[0]));
    ASSERT_TRUE(once_more.ok()) << once_more.error();
    EXPECT_EQ(calls(), 3u);
}

// A 320×180 output at scale 1 beside a 640×360 output at scale 2, in one
// picture at factor 2: the scale-2 output is its pixels exactly; the scale-1
// output is resampled to its own 320×180, each pixel one of the four of its
// 2×2 block in the picture.
TEST_F(PortalSource, MixedScalesTheMatchingOutputIsExactTheOtherResampled)
{
    const Output low = output("HDMI-1", 0, 0, 320, 180, 1);
    const Output high = output("eDP-1", 320, 0, 640, 360, 2);
    const auto picture = noise(1280, 360, 4);
    ASSERT_NO_FATAL_FAILURE(serve(picture));
    auto source = this->source({low, high});
    ASSERT_TRUE(source->freeze().ok());

    auto exact = source->capture(shell::wayland::screen_of(high));
    ASSERT_TRUE(exact.ok()) << exact.error();
    EXPECT_TRUE(same_pixels(*exact, cut(picture, 640, 0, 640, 360)));

    auto resampled = source->capture(shell::wayland::screen_of(low));
    ASSERT_TRUE(resampled.ok()) << resampled.error();
    ASSERT_EQ(resampled->width, 320u);
    ASSERT_EQ(resampled->height, 180u);
    std::size_t outside = 0;
    for (std::uint32_t y = 0; y < 180; ++y) {
        for (std::uint32_t x = 0; x < 320; ++x) {
            const auto* got = &resampled->pixels[(static_cast<std::size_t>(y) * 320 + x) * 4];
            bool found = false;
            for (std::uint32_t dy = 0; dy < 2 && !found; ++dy) {
                for (std::uint32_t dx = 0; dx < 2 && !found; ++dx) {
                    const auto* candidate
                        = &picture.pixels[(static_cast<std::size_t>(2 * y + dy) * picture.width + 2 * x + dx) * 4];
                    found = std::equal(candidate, candidate + 4, got);
                }
            }
            outside += found ? 0 : 1;
        }
    }
    EXPECT_EQ(outside, 0u) << "pixels of the scale-1 output that are none of their block's";
    EXPECT_EQ(calls(), 1u);
}

// Answers that carry no usable picture, each with the text that says why.
TEST_F(PortalSource, UnusableAnswersFailWithTheirReason)
{
    struct Case {
        const char* name;
        PortalDesk::Answer answer;
        // What the file at the answer's URI holds: a PNG, text, or nothing.
        enum { png, text, missing } file;
        const char* reason;
    };
    const std::vector<Case> cases {
        {"refused", PortalDesk::Answer::refuse, Case::png, "the screenshot portal refused the request"},
        {"cancelled", PortalDesk::Answer::cancel, Case::png, "cancelled"},
        {"without uri", PortalDesk::Answer::no_uri, Case::png, "without a picture (no uri)"},
        {"not a PNG", PortalDesk::Answer::picture, Case::text, "is not a PNG"},
        {"no such file", PortalDesk::Answer::picture, Case::missing, "cannot read the screenshot file"},
    };
    const Output only = output("A", 0, 0, 64, 48, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A bus and a stand-in of its own for each answer.
        portaltest::ScratchFolder folder("portal");
        auto desk = PortalDesk::start_bus(folder.path());
        ASSERT_TRUE(desk.ok()) << desk.error();
        const auto file = folder.path() / "answer.png";
        if (c.file == Case::png) {
            ASSERT_TRUE(write_png(file, noise(64, 48, 5)).ok());
        } else if (c.file == Case::text) {
            std::ofstream(file) << "not a picture at all\n";
        }
        auto started = (*desk)->start_portal(c.answer, file);
        ASSERT_TRUE(started.ok()) << started.error();
        auto source = shell::wayland::portal_detail::make_portal_screen_source(
            [only]() -> shell::Result<std::vector<Output>> { return std::vector<Output> {only}; }, (*desk)->address(),
            test_deadline);

        auto shot = source->capture(shell::wayland::screen_of(only));
        ASSERT_FALSE(shot.ok());
        EXPECT_NE(shot.error().find(c.reason), std::string::npos) << shot.error();
        auto frozen = source->freeze();
        ASSERT_FALSE(frozen.ok());
        EXPECT_NE(frozen.error().find(c.reason), std::string::npos) << frozen.error();
        // The file a request produced is deleted once read, whatever it
        // held; nothing else is touched.
        EXPECT_EQ(std::filesystem::exists(file), c.file != Case::missing);
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "answer-1.png"));
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "answer-2.png"));
    }
}

TEST_F(PortalSource, EachRequestsPictureFileIsDeletedOnceRead)
{
    const Output only = output("A", 0, 0, 64, 48, 1);
    const auto picture = noise(64, 48, 9);
    ASSERT_NO_FATAL_FAILURE(serve(picture));
    auto source = this->source({only});
    for (int round = 1; round <= 2; ++round) {
        auto shot = source->capture(shell::wayland::screen_of(only));
        ASSERT_TRUE(shot.ok()) << shot.error();
        EXPECT_TRUE(same_pixels(*shot, picture));
        EXPECT_FALSE(std::filesystem::exists(m_folder.path() / ("shot-" + std::to_string(round) + ".png")));
    }
    EXPECT_TRUE(std::filesystem::exists(picture_path()));
    EXPECT_EQ(calls(), 2u);
}

// The first request on GNOME waits for the user's answer to a permission
// question: past the deadline for asking, the answer is still waited for,
// and no second request is sent meanwhile.
TEST_F(PortalSource, AnAnswerAfterThePermissionQuestionIsWaitedFor)
{
    const Output only = output("A", 0, 0, 64, 48, 1);
    const auto picture = noise(64, 48, 10);
    ASSERT_NO_FATAL_FAILURE(serve(picture, PortalDesk::Answer::late));

    auto patient = shell::wayland::portal_detail::make_portal_screen_source(
        [only]() -> shell::Result<std::vector<Output>> { return std::vector<Output> {only}; }, m_desk->address(), 400ms,
        test_deadline);
    ASSERT_TRUE(patient->freeze().ok());
    auto shot = patient->capture(shell::wayland::screen_of(only));
    patient->thaw();
    ASSERT_TRUE(shot.ok()) << shot.error();
    EXPECT_TRUE(same_pixels(*shot, picture));
    EXPECT_EQ(calls(), 1u);

    auto hasty = this->source({only}, 400ms);
    auto refused = hasty->freeze();
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("did not answer within 400 ms"), std::string::npos) << refused.error();
    EXPECT_EQ(calls(), 2u);
}

// GNOME asks the user before a program's first screenshot and stops
// waiting after 25 s without a word. The source tells its listener at once
// that the question is up, and tells an unanswered question (nothing stored
// afterwards) from a refusal the desktop keeps.
TEST_F(PortalSource, ThePermissionQuestionIsToldAndAnUnansweredOneIsToldFromARefusal)
{
    const Output only = output("A", 0, 0, 64, 48, 1);
    struct Case {
        PortalDesk::Answer answer;
        const char* permission;
        bool asks; // the desktop is one whose portal asks (GNOME)
        int questions;
        const char* failure;
    };
    const Case cases[] = {
        {PortalDesk::Answer::never, "unset", true, 1, shell::wayland::portal_detail::question_unanswered},
        {PortalDesk::Answer::refuse, "unset", true, 1, shell::wayland::portal_detail::question_unanswered},
        {PortalDesk::Answer::refuse, "no", true, 0, "the screenshot portal refused the request"},
        {PortalDesk::Answer::never, "yes", true, 0, "did not answer within 400 ms"},
        // Elsewhere nothing is looked up and nobody is told.
        {PortalDesk::Answer::never, "unset", false, 0, "did not answer within 400 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.permission) + (c.asks ? " asking" : " not asking"));
        m_desk.reset();
        auto desk = PortalDesk::start_bus(m_folder.path());
        ASSERT_TRUE(desk.ok()) << desk.error();
        m_desk = std::move(*desk);
        auto written = write_png(picture_path(), noise(64, 48, 12));
        ASSERT_TRUE(written.ok()) << written.error();
        auto started = m_desk->start_portal(c.answer, picture_path(), c.permission);
        ASSERT_TRUE(started.ok()) << started.error();

        auto source = shell::wayland::portal_detail::make_portal_screen_source(
            [only]() -> shell::Result<std::vector<Output>> { return std::vector<Output> {only}; }, m_desk->address(),
            test_deadline, 400ms, c.asks);
        std::atomic<int> questions {0};
        source->set_question_listener([&] { ++questions; });
        auto frozen = source->freeze();
        ASSERT_FALSE(frozen.ok());
        EXPECT_NE(frozen.error().find(c.failure), std::string::npos) << frozen.error();
        EXPECT_EQ(questions.load(), c.questions);
        EXPECT_EQ(calls(), 1u);
    }
}

TEST_F(PortalSource, NoPortalOnTheBusFails)
{
    const Output only = output("A", 0, 0, 64, 48, 1);
    auto source = this->source({only});
    auto shot = source->capture(shell::wayland::screen_of(only));
    ASSERT_FALSE(shot.ok());
    EXPECT_NE(shot.error().find("there is no screenshot portal"), std::string::npos) << shot.error();
}

TEST_F(PortalSource, PortalThatNeverAnswersFailsAtTheDeadlineAndClosesTheRequest)
{
    const Output only = output("A", 0, 0, 64, 48, 1);
    ASSERT_NO_FATAL_FAILURE(serve(noise(64, 48, 6), PortalDesk::Answer::never));
    auto source = this->source({only}, 400ms);

    const auto start = std::chrono::steady_clock::now();
    auto shot = source->capture(shell::wayland::screen_of(only));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(shot.ok());
    EXPECT_NE(shot.error().find("did not answer within 400 ms"), std::string::npos) << shot.error();
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3000ms);
    auto closes = m_desk->closes();
    ASSERT_TRUE(closes.ok()) << closes.error();
    EXPECT_EQ(*closes, 1u);
    EXPECT_EQ(calls(), 1u);
}

TEST_F(PortalSource, PictureThatDisagreesWithTheLayoutFails)
{
    // 320×200 logical; a picture of factor 1 in width but not in height.
    const Output only = output("A", 0, 0, 320, 200, 1);
    ASSERT_NO_FATAL_FAILURE(serve(noise(320, 240, 7)));
    auto source = this->source({only});
    auto shot = source->capture(shell::wayland::screen_of(only));
    ASSERT_FALSE(shot.ok());
    EXPECT_NE(shot.error().find("320×240, which does not match the layout of the outputs (320×200 logical)"),
              std::string::npos)
        << shot.error();
}

// The source runs its D-Bus traffic on a context of its own: captures from
// worker threads finish while the thread that owns the default main context
// (GTK's, in the program) runs its loop and never touches the source.
TEST_F(PortalSource, CapturesFromWorkerThreadsWhileTheDefaultLoopRuns)
{
    const std::vector<Output> outputs {output("A", 0, 0, 160, 100, 1), output("B", 160, 0, 160, 100, 1)};
    const auto picture = noise(320, 100, 8);
    ASSERT_NO_FATAL_FAILURE(serve(picture));
    auto source = this->source(outputs);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::vector<shell::Result<RgbaBuffer>> shots(outputs.size(), shell::fail("not taken"));
    std::atomic<int> left {static_cast<int>(outputs.size())};
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        workers.emplace_back([&, i] {
            shots[i] = source->capture(shell::wayland::screen_of(outputs[i]));
            if (--left == 0) {
                g_idle_add(
                    [](gpointer data) -> gboolean {
                        g_main_loop_quit(static_cast<GMainLoop*>(data));
                        return G_SOURCE_REMOVE;
                    },
                    loop);
            }
        });
    }
    const guint timer = g_timeout_add(
        10000,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(left.load(), 0) << "the loop ended at its deadline";
    if (left.load() == 0) {
        g_source_remove(timer);
    }
    // The quitting idle may still be queued when the timer ended the loop.
    while (g_main_context_iteration(nullptr, FALSE)) {}
    g_main_loop_unref(loop);

    for (std::size_t i = 0; i < outputs.size(); ++i) {
        ASSERT_TRUE(shots[i].ok()) << shots[i].error();
        EXPECT_TRUE(same_pixels(*shots[i], cut(picture, 160 * static_cast<std::uint32_t>(i), 0, 160, 100)));
    }
    EXPECT_EQ(calls(), 2u);
}

} // namespace
