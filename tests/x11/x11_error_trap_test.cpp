// X protocol errors become values while a trap is alive, and only for its
// own connection.

#include "x11_test_support.hpp"

#include "../support/xvfb_server.hpp"
#include "shell/x11/x11_error_trap.hpp"

#include <X11/Xproto.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using shell::x11::ErrorTrap;
using testsupport::XvfbConfig;
using testsupport::XvfbServer;
using x11_test::DisplayPtr;

// No client created this id, so requests on it fail with BadWindow.
constexpr Window bogus_window = 0x1fffff0;

// Global because an Xlib error handler gets no user pointer through which to reach the fixture.
std::vector<XErrorEvent> seen_by_outer;

int outer_handler(Display*, XErrorEvent* error)
{
    seen_by_outer.push_back(*error);
    return 0;
}

// Two connections to one server, with outer_handler installed before any trap exists. An error
// then has two possible places to end up: the trap, or this list.
class X11ErrorTrap : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto server = XvfbServer::start(XvfbConfig {64, 64, 24, {}});
        ASSERT_TRUE(server.ok()) << server.error();
        m_server = std::move(*server);
        m_a.reset(XOpenDisplay(m_server->display_name().c_str()));
        m_b.reset(XOpenDisplay(m_server->display_name().c_str()));
        ASSERT_NE(m_a, nullptr);
        ASSERT_NE(m_b, nullptr);
        // The list outlives the fixture, so errors from an earlier test have to be removed.
        seen_by_outer.clear();
        m_saved = XSetErrorHandler(outer_handler);
    }
    // Also runs when SetUp stopped early. m_saved is then still null, and
    // XSetErrorHandler(nullptr) installs Xlib's default handler.
    void TearDown() override { XSetErrorHandler(m_saved); }

    std::unique_ptr<XvfbServer> m_server;
    DisplayPtr m_a;
    DisplayPtr m_b;
    XErrorHandler m_saved = nullptr;
};

TEST_F(X11ErrorTrap, RecordsTheErrorOfItsConnection)
{
    ErrorTrap trap(m_a.get());
    XMapWindow(m_a.get(), bogus_window);
    // XMapWindow is only queued and has no reply. The sync sends it and waits until the server's
    // error has arrived; without it first_error() could be asked too early.
    XSync(m_a.get(), False);
    auto error = trap.first_error();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->error_code, BadWindow);
    EXPECT_EQ(error->request_code, X_MapWindow);
    EXPECT_NE(ErrorTrap::describe(m_a.get(), *error).find("BadWindow"), std::string::npos);
    EXPECT_TRUE(seen_by_outer.empty());
}

TEST_F(X11ErrorTrap, ReportsNothingWhenRequestsSucceed)
{
    ErrorTrap trap(m_a.get());
    const Window root = DefaultRootWindow(m_a.get());
    const Window w = XCreateSimpleWindow(m_a.get(), root, 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(m_a.get(), w);
    XSync(m_a.get(), False);
    EXPECT_FALSE(trap.first_error().has_value());
}

TEST_F(X11ErrorTrap, OtherConnectionsStillReachThePreviousHandler)
{
    {
        ErrorTrap trap(m_a.get());
        // The error is raised on the second connection while the trap watches the first, so it
        // must be passed on.
        XMapWindow(m_b.get(), bogus_window);
        XSync(m_b.get(), False);
        EXPECT_FALSE(trap.first_error().has_value());
    }
    // Fatal, because the lines below index the first element.
    ASSERT_EQ(seen_by_outer.size(), 1u);
    EXPECT_EQ(seen_by_outer[0].error_code, BadWindow);
    EXPECT_EQ(seen_by_outer[0].display, m_b.get());
}

TEST_F(X11ErrorTrap, PutsThePreviousHandlerBack)
{
    {
        ErrorTrap trap(m_a.get());
    }
    // XSetErrorHandler returns the handler it replaces, so this call reads the current one and
    // leaves the same handler installed.
    EXPECT_EQ(XSetErrorHandler(outer_handler), &outer_handler);
    // And errors after the trap are the previous handler's again.
    XMapWindow(m_a.get(), bogus_window);
    XSync(m_a.get(), False);
    ASSERT_EQ(seen_by_outer.size(), 1u);
    EXPECT_EQ(seen_by_outer[0].display, m_a.get());
}

} // namespace
