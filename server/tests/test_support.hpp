#pragma once
// What the server tests share: PNG files made on the spot, a raw socket
// client for requests that no well-behaved client sends, and small helpers.

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace servertest {

// A real 8-bit greyscale PNG of pseudo-random pixels (stored, not
// compressed, so the file is about width*height bytes).
std::string make_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed);

// Appends a chunk with its length and CRC.
void append_chunk(std::string& png, const std::string& type, const std::string& data);

// The client identifier as the app makes it: a random version-4 UUID text.
std::string new_client_uuid();

// Standard base64 with padding, written here independently of the server.
std::string base64_encode(const std::string& data);

struct RawReply {
    bool closed_without_answer = false;
    int status = 0;
    std::string text;  // everything received
};

// A plain TCP connection to the server on loopback.
class RawConnection {
public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send(const std::string& bytes);
    // Reads until the server closes the connection, a full answer (headers
    // and Content-Length bytes) has arrived, or the deadline passes.
    RawReply read_reply(std::chrono::milliseconds deadline);
    // True when the server closed the connection within the deadline.
    bool wait_closed(std::chrono::milliseconds deadline);

private:
    int m_fd = -1;
};

// A multipart body with the given parts, in order.
struct Part {
    Part(std::string name_, std::string data_, std::string file_name_ = {}, std::string content_type_ = {})
        : name(std::move(name_)), data(std::move(data_)), file_name(std::move(file_name_)),
          content_type(std::move(content_type_))
    {
    }
    std::string name;
    std::string data;
    std::string file_name;     // empty: plain field
    std::string content_type;  // empty: none
};
std::string multipart_body(const std::vector<Part>& parts, const std::string& boundary);

// A client with time-outs fitting loopback tests.
httplib::Client client(int port);

} // namespace servertest
