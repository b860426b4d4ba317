// The start at login: the user's autostart entry, read back by GLib's own
// desktop-entry and command-line parsers and checked by desktop-file-validate.

#include "shell/autostart.hpp"
#include "../support/scratch_home.hpp"
#include "../support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    std::array<char, 512> buffer {};
    while (pipe && fgets(buffer.data(), buffer.size(), pipe.get()))
        out += buffer.data();
    return out;
}

// The program that a desktop would run for the entry, as GLib reads it.
std::string program_glib_runs(const fs::path& entry)
{
    return run("/usr/bin/python3 -c 'import sys; from gi.repository import GLib; k = GLib.KeyFile(); "
               "k.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE); "
               "ok, argv = GLib.shell_parse_argv(k.get_string(\"Desktop Entry\", \"Exec\")); "
               "sys.stdout.write(\"\\n\".join(argv))' '"
               + entry.string() + "'");
}

struct Autostart : ::testing::Test {
    testsupport::ScratchHome scratch {"autostart"};
    fs::path home = scratch.path();
    fs::path system = home / "system-config";
    fs::path entry_path = home / ".config" / "autostart" / "com.example.shot.desktop";

    void SetUp() override { setenv("XDG_CONFIG_DIRS", system.c_str(), 1); }
    void TearDown() override { unsetenv("XDG_CONFIG_DIRS"); }

    shell::AutostartEntry entry(const fs::path& program) const
    {
        return {"com.example.shot", "Example Shot", "Takes shots", program};
    }
};

TEST_F(Autostart, TheEntryRunsTheProgramWhateverItsPathHolds)
{
    for (const std::string& program : {
             std::string("/usr/bin/lumivora"),
             std::string("/opt/My Apps/lumivora"),
             std::string("/home/o'neil/\"quoted\"/back\\\\slash/$HOME/`tick`/lumivora"),
             std::string("/tmp/Grüße/lumivora"),
         }) {
        ASSERT_TRUE(shell::set_autostart(entry(program), true).ok()) << program;
        EXPECT_EQ(program_glib_runs(entry_path), program);
        EXPECT_EQ(run("desktop-file-validate '" + entry_path.string() + "' 2>&1"), "")
            << testsupport::file_bytes(entry_path);
    }
    // A percent sign is a field code unless doubled; GLib's parser does not
    // know field codes, so the text itself is checked.
    EXPECT_EQ(shell::desktop_exec_argument("/opt/100%/lumivora"), "/opt/100%%/lumivora");
}

TEST_F(Autostart, TurningItOffRemovesTheEntryOrHidesASystemOne)
{
    ASSERT_TRUE(shell::set_autostart(entry("/usr/bin/lumivora"), true).ok());
    ASSERT_TRUE(fs::exists(entry_path));
    ASSERT_TRUE(shell::set_autostart(entry("/usr/bin/lumivora"), false).ok());
    EXPECT_FALSE(fs::exists(entry_path));
    // Off twice is still off.
    EXPECT_TRUE(shell::set_autostart(entry("/usr/bin/lumivora"), false).ok());

    // A package installed a system-wide entry: only a hidden entry of the
    // user's own stops it.
    fs::create_directories(system / "autostart");
    std::ofstream(system / "autostart" / "com.example.shot.desktop") << "[Desktop Entry]\nType=Application\n";
    ASSERT_TRUE(shell::set_autostart(entry("/usr/bin/lumivora"), false).ok());
    EXPECT_EQ(run("/usr/bin/python3 -c 'import sys; from gi.repository import GLib; k = GLib.KeyFile(); "
                  "k.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE); "
                  "print(k.get_boolean(\"Desktop Entry\", \"Hidden\"))' '"
                  + entry_path.string() + "'"),
              "True\n");
}

TEST_F(Autostart, AFolderThatCannotBeWrittenIsReported)
{
    fs::create_directories(home / ".config");
    // A file where the folder should be: root may write anywhere else.
    std::ofstream(home / ".config" / "autostart") << "not a folder";
    auto set = shell::set_autostart(entry("/usr/bin/lumivora"), true);
    ASSERT_FALSE(set.ok());
    EXPECT_NE(set.error().find((home / ".config" / "autostart").string()), std::string::npos) << set.error();
}

} // namespace
