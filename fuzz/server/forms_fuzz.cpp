// The account and suggestion forms as the real server reads them: one server
// on loopback for the whole run, each input sent as the body of a request.
// The first byte picks the form: the suggestion (multipart/form-data, the
// boundary fixed to "fuzzboundary"), or the JSON credentials of log-in and
// registration, and how the body's media type is spelled (cases and
// parameters differ, the meaning does not). An answer of 500 (a handler that
// failed) stops the run. After a few dozen attempts the rate limits refuse further
// password work, while the body is still read and checked first on every
// request. The records go to a scratch database in the temporary folder.

#include "file_blobs.hpp"
#include "ids.hpp"
#include "share_server.hpp"
#include "sqlite_store.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace share;

int server_port = 0;

// The server and its stores live until the process ends: the serving thread
// still runs then, so none of them may be destroyed at exit.
void start_server()
{
    namespace fs = std::filesystem;
    fs::path root = fs::temp_directory_path() / ("lumivora-fuzz-forms-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "releases");
    if (!init_crypto())
        std::abort();
    Options options;
    options.port = 0;
    options.quiet = true;
    options.threads = 2;
    options.read_timeout_seconds = 2;
    auto records = SqliteStore::open((root / "records.sqlite3").string());
    auto blobs = FileBlobs::open((root / "images").string());
    if (!records || !blobs)
        std::abort();
    static auto* log = new std::ostringstream;
    static auto* server
        = new ShareServer(options, *records->release(), *blobs->release(), (root / "releases").string(), *log);
    auto port = server->bind();
    if (!port)
        std::abort();
    server_port = *port;
    std::thread([] { server->run(); }).detach();
}

// Sends one request and reads the answer to its end (the server closes);
// returns what came back.
std::string exchange(const std::string& request)
{
    std::string answer;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return answer;
    timeval limit {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(server_port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::size_t sent = 0;
        while (sent < request.size()) {
            ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        char buffer[4096];
        ssize_t n = 0;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            if (answer.size() < 64)
                answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    start_server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    static const char* const form_types[] = {
        "multipart/form-data; boundary=fuzzboundary",
        "MULTIPART/FORM-DATA; BOUNDARY=fuzzboundary",
        "Multipart/Form-Data; Boundary=\"fuzzboundary\"; Charset=UTF-8",
        "multipart/form-data; charset=utf-8; boundary=fuzzboundary",
    };
    static const char* const json_types[] = {
        "application/json",
        "APPLICATION/JSON",
        "Application/Json; Charset=UTF-8",
        "application/json; charset=utf-8",
    };
    const std::size_t spelling = (data[0] / 3) % 4;
    const char* path;
    const char* type;
    switch (data[0] % 3) {
    case 0:
        path = "/submit-contact";
        type = form_types[spelling];
        break;
    case 1:
        path = "/login";
        type = json_types[spelling];
        break;
    default:
        path = "/register";
        type = json_types[spelling];
        break;
    }
    std::string answer
        = exchange(std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: lumivora://localhost\r\n"
                   + "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size())
                   + "\r\nConnection: close\r\n\r\n" + body);
    if (answer.rfind("HTTP/1.1 500", 0) == 0)
        __builtin_trap();
    return 0;
}
