// Opening the screenshots folder waits for the desktop's launcher and not for
// the file manager that it starts: a file manager that stays open (and
// inherits whatever the launcher was given) must not hold the program.

#include "../support/xvfb_server.hpp"

#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/ui_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct ScratchDir {
    fs::path path;
    ScratchDir()
    {
        char pattern[] = "/tmp/lumivora-open-folder-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~ScratchDir() { fs::remove_all(path); }
};

// Before any test puts a stand-in first.
const std::string original_path = std::getenv("PATH") ? std::getenv("PATH") : "";

std::string read_text(const fs::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(OpenFolder, WaitsForTheLauncherOnly)
{
    testsupport::ProcessDisplay xvfb;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    shell::gtk::mark_ui_thread();

    // A stand-in `gio`: it starts a "file manager" that lives a minute with
    // the launcher's output and error streams, writes to them, and returns.
    ScratchDir scratch;
    fs::path bin = scratch.path / "bin";
    fs::create_directories(bin);
    fs::path manager_pid = scratch.path / "manager.pid";
    fs::path asked = scratch.path / "asked.txt";
    {
        std::ofstream script(bin / "gio");
        script << "#!/bin/sh\n"
               << "echo \"$@\" > '" << asked.string() << "'\n"
               << "sleep 60 &\n"
               << "echo $! > '" << manager_pid.string() << "'\n"
               << "echo launched; echo launched >&2\n";
    }
    fs::permissions(bin / "gio", fs::perms::owner_all);
    std::string path = bin.string() + ":" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);

    shell::AppConfig config;
    auto app = std::make_shared<shell::gtk::GtkApp>(config, nullptr);
    fs::path folder = scratch.path / "Lumivista Screenshots";
    fs::create_directories(folder);

    auto start = std::chrono::steady_clock::now();
    auto opened = app->open_folder(folder);
    auto waited = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(read_text(asked), "open " + folder.string() + "\n");
    std::string pid = read_text(manager_pid);
    ASSERT_FALSE(pid.empty());
    // The stand-in file manager is still running, and yet the call is back:
    // it waited for the launcher alone (before, it waited the full minute).
    EXPECT_EQ(kill(std::stoi(pid), 0), 0);
    EXPECT_LT(waited, std::chrono::seconds(10));
    kill(std::stoi(pid), SIGKILL);
}

TEST(OpenFolder, NoFileManagerAtAllIsAFailureThatSaysSo)
{
    // The real launcher, on a desktop that knows no application for folders
    // (empty data and configuration folders) and has no session bus, so no
    // file manager's D-Bus service either: nothing can be opened.
    ScratchDir scratch;
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
        fs::path empty = scratch.path / name;
        fs::create_directories(empty);
        setenv(name, empty.c_str(), 1);
    }
    setenv("PATH", original_path.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (scratch.path / "no-bus").string()).c_str(), 1);
    shell::AppConfig config;
    auto app = std::make_shared<shell::gtk::GtkApp>(config, nullptr);
    fs::path folder = scratch.path / "Lumivista Screenshots";
    fs::create_directories(folder);
    std::ofstream(folder / "screenshot_1.png") << "png";

    for (int twice = 0; twice < 2; ++twice) {
        auto opened = app->open_folder(folder);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "no file manager could be started (no application opens folders here)");
        auto shown = app->show_file(folder / "screenshot_1.png");
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.error(), opened.error());
    }
}

} // namespace
