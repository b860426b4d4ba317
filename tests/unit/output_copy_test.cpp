// The copy of the program's output in a log file, in a child process of its
// own: the streams still reach their old targets, the file gets both, a large
// file is rotated, and a child that keeps a stream open does not hold the exit.

#include "shell/output_copy.hpp"
#include "../support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string drain(int fd)
{
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

struct Child {
    std::string out, err;
    int status = -1;
    std::chrono::steady_clock::duration took {};
};

// Runs `body` in a child whose streams are pipes to this process.
template <typename Body>
Child run_child(Body body)
{
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(err[0]);
        ::close(out[1]);
        ::close(err[1]);
        body();
        std::exit(0);
    }
    ::close(out[1]);
    ::close(err[1]);
    Child child;
    int status = 0;
    ::waitpid(pid, &status, 0);
    child.took = std::chrono::steady_clock::now() - start;
    child.status = status;
    // Read after the exit: a grandchild may hold the pipes for a while.
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    child.out = drain(out[0]);
    child.err = drain(err[0]);
    return child;
}

struct OutputCopy : ::testing::Test {
    fs::path root = fs::temp_directory_path() / ("lumivora-output-copy-" + std::to_string(::getpid()));
    fs::path log = root / "logs" / "lumivora.log";
    void SetUp() override { fs::remove_all(root); }
    void TearDown() override { fs::remove_all(root); }
};

TEST_F(OutputCopy, BothStreamsReachTheirTargetsAndTheFile)
{
    Child child = run_child([&] {
        if (!shell::copy_output_to(log).ok())
            std::_Exit(3);
        std::printf("first line\n");
        std::fprintf(stderr, "an error line\n");
        std::printf("unfinished");
    });
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
    EXPECT_EQ(child.out, "first line\nunfinished");
    EXPECT_EQ(child.err, "an error line\n");
    std::string copied = testsupport::file_bytes(log);
    EXPECT_NE(copied.find("first line\n"), std::string::npos) << copied;
    EXPECT_NE(copied.find("an error line\n"), std::string::npos) << copied;
    EXPECT_NE(copied.find("unfinished"), std::string::npos) << "what stdio held at exit is copied too";
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A second run appends.
    run_child([&] {
        (void)shell::copy_output_to(log);
        std::printf("second run\n");
    });
    EXPECT_EQ(testsupport::file_bytes(log).rfind(copied, 0), 0u);
    EXPECT_NE(testsupport::file_bytes(log).find("second run\n"), std::string::npos);
}

TEST_F(OutputCopy, ALargeFileIsSetAsideFirst)
{
    fs::create_directories(log.parent_path());
    std::ofstream(log) << std::string(100, 'x');
    run_child([&] {
        (void)shell::copy_output_to(log, 50);
        std::printf("fresh\n");
    });
    EXPECT_EQ(testsupport::file_bytes(fs::path(log.string() + ".1")), std::string(100, 'x'));
    EXPECT_EQ(testsupport::file_bytes(log), "fresh\n");
}

TEST_F(OutputCopy, AChildHoldingTheStreamsDoesNotHoldTheExit)
{
    Child child = run_child([&] {
        (void)shell::copy_output_to(log);
        std::printf("before the child\n");
        std::fflush(stdout);
        // Like a browser started from the program: it inherits the streams.
        if (std::system("sleep 20 &") != 0)
            std::_Exit(4);
    });
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
    EXPECT_LT(child.took, std::chrono::seconds(10));
    EXPECT_NE(testsupport::file_bytes(log).find("before the child\n"), std::string::npos);
}

} // namespace
