#pragma once
// What the server tests share: PNG files made on the spot, a raw socket
// client for requests that no well-behaved client sends, and small helpers.

#include "lumivora/protocol.hpp"

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace servertest {

// A real 8-bit greyscale PNG of pseudo-random pixels (stored, not
// compressed, so the file is about width*height bytes).
std::string make_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed);

// A PNG of the given pixel rows (filter bytes included) compressed with zlib
// at `level`, whatever the header claims.
std::string png_from_rows(std::uint32_t width, std::uint32_t height, char depth, char color, const std::string& rows,
                          int level);

// Appends a chunk with its length and CRC.
void append_chunk(std::string& png, const std::string& type, const std::string& data);

// An animated PNG (APNG) of `frames` full-size frames made of a still PNG:
// acTL after the header, each frame's fcTL, the still's pixel data as the
// first frame (IDAT) and again as every further one (fdAT). Viewers that know
// APNG decode every frame; the rest show the first.
std::string animated_png(const std::string& still, std::uint32_t frames);

// The VERSION_KEY header value the app sends.
inline const std::string app_version_key(lumivora::common::version_key);

// A process's resident size (VmRSS) in KiB, or -1 when it cannot be read.
long resident_kib(pid_t pid);

// The client identifier as the app makes it: a random version-4 UUID text.
std::string new_client_uuid();

// Standard base64 with padding, written here independently of the server.
std::string base64_encode(const std::string& data);

struct RawReply {
    bool closed_without_answer = false;
    int status = 0;
    std::string text; // everything received
};

// A plain TCP connection to the server on loopback.
class RawConnection {
public:
    explicit RawConnection(int port);
    // From another loopback address (127.0.0.2 and so on), as a second client would.
    RawConnection(int port, const std::string& source);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send(const std::string& bytes);
    // Reads until the server closes the connection, a full answer (headers
    // and Content-Length bytes) has arrived, or the deadline passes.
    RawReply read_reply(std::chrono::milliseconds deadline);
    // True when the server closed the connection within the deadline.
    bool wait_closed(std::chrono::milliseconds deadline);
    bool connected() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// A multipart body with the given parts, in order.
struct Part {
    Part(std::string name_, std::string data_, std::string file_name_ = {}, std::string content_type_ = {})
        : name(std::move(name_)),
          data(std::move(data_)),
          file_name(std::move(file_name_)),
          content_type(std::move(content_type_))
    {}
    std::string name;
    std::string data;
    std::string file_name;    // empty: plain field
    std::string content_type; // empty: none
};
std::string multipart_body(const std::vector<Part>& parts, const std::string& boundary);

// One request on a fresh connection from `source`, answered within the deadline.
RawReply raw_request(int port, const std::string& source, const std::string& request,
                     std::chrono::milliseconds deadline = std::chrono::seconds(20));

// A client with time-outs fitting loopback tests.
httplib::Client client(int port);

} // namespace servertest
