/*
 * Gives the server tests their inputs and their raw connections. PNG builders lay out a signature
 * and pass each chunk through append_chunk, which writes the length and checksum, so a file can be
 * wrong in its content while its framing stays right. RawConnection opens a blocking loopback
 * socket in its constructor and marks failure with a descriptor of -1, which its other methods
 * test first; raw_request chains connect, send and read_reply into one exchange. The identifier
 * and base64 helpers share nothing with those two groups, and client returns an HTTP client with
 * longer limits for reading and writing than for connecting.
 */
#include "test_support.hpp"

#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace servertest {

long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The line looks like "VmRSS:   5120 kB": stol skips the blanks after the six-character label
    // and stops at the unit, which gives 5120. A process that has gone leaves the stream unopened,
    // so the loop body is not entered.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

namespace {

// Most significant byte first, the order PNG wants for its integers: 0x01020304 goes out as 01 02
// 03 04 whatever the machine's own byte order.
void put32(std::string& out, std::uint32_t v)
{
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

} // namespace

void append_chunk(std::string& png, const std::string& type, const std::string& data)
{
    // The length counts the data alone, while the checksum below covers type and data together. An
    // empty chunk therefore still takes 12 bytes: length 0, type and CRC.
    put32(png, static_cast<std::uint32_t>(data.size()));
    std::string typed = type + data;
    png += typed;
    put32(png, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// Splits the still into chunks, joins its IDAT data and writes it out once per frame. The still
// must be well formed: its lengths are used as they stand and its checksums are skipped, since
// append_chunk computes new ones.
std::string animated_png(const std::string& still, std::uint32_t frames)
{
    auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        // The cast to unsigned char matters: where char is signed, a byte such as 0xff would widen
        // to all ones and overwrite the higher bytes already in v.
        for (std::size_t i = 0; i < 4; ++i)
            v = v << 8 | static_cast<unsigned char>(still[at + i]);
        return v;
    };
    // The still's chunks, in order: IHDR, IDAT..., IEND.
    std::vector<std::pair<std::string, std::string>> chunks;
    // Starts behind the 8-byte signature. A chunk is its data plus 12 bytes (length, type, CRC),
    // so a 13-byte IHDR at 8 puts the next chunk at 33.
    for (std::size_t pos = 8; pos + 12 <= still.size();) {
        const std::uint32_t length = be32(pos);
        chunks.emplace_back(still.substr(pos + 4, 4), still.substr(pos + 8, length));
        pos += 12 + length;
    }
    const std::string& header = chunks.at(0).second;
    std::string pixels;
    for (const auto& [type, data] : chunks)
        if (type == "IDAT")
            pixels += data;
    // One counter serves both fcTL and fdAT, as APNG requires. For 3 frames the numbers run fcTL
    // 0, fcTL 1, fdAT 2, fcTL 3, fdAT 4; the first frame's IDAT carries none.
    std::uint32_t sequence = 0;
    auto frame_control = [&] {
        std::string c;
        put32(c, sequence++);
        c += header.substr(0, 8);                // the whole canvas
        put32(c, 0);                             // x offset
        put32(c, 0);                             // y offset
        c += std::string("\0\x01\0\x0a\0\0", 6); // a tenth of a second; no dispose, no blend
        return c;
    };
    std::string png("\x89PNG\r\n\x1a\n", 8);
    append_chunk(png, "IHDR", header);
    std::string control;
    put32(control, frames);
    put32(control, 0); // played for ever
    append_chunk(png, "acTL", control);
    append_chunk(png, "fcTL", frame_control());
    append_chunk(png, "IDAT", pixels);
    for (std::uint32_t f = 1; f < frames; ++f) {
        append_chunk(png, "fcTL", frame_control());
        std::string data;
        put32(data, sequence++);
        append_chunk(png, "fdAT", data + pixels);
    }
    append_chunk(png, "IEND", "");
    return png;
}

std::string make_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::string raw;
    // Widened before the multiplication, so that the product is not computed in 32 bits.
    raw.reserve(static_cast<std::size_t>(width + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0); // filter type None
        for (std::uint32_t x = 0; x < width; ++x)
            raw.push_back(static_cast<char>(random() & 0xff));
    }
    // compressBound gives the worst case, which exceeds the input. compress2 then stores the real
    // length in size, and the resize below cuts off the unused tail.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 0);
    packed.resize(size);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put32(header, width);
    put32(header, height);
    header += std::string("\x08\x00\x00\x00\x00", 5); // 8-bit greyscale, no interlace
    append_chunk(png, "IHDR", header);
    append_chunk(png, "IDAT", packed);
    append_chunk(png, "IEND", "");
    return png;
}

std::string png_from_rows(std::uint32_t width, std::uint32_t height, char depth, char color, const std::string& rows,
                          int level)
{
    // The rows are packed as given and not compared with width and height, so a caller can claim
    // more pixels than it supplies.
    uLongf size = compressBound(static_cast<uLong>(rows.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
              static_cast<uLong>(rows.size()), level);
    packed.resize(size);
    std::string header;
    put32(header, width);
    put32(header, height);
    header += std::string {depth, color, 0, 0, 0};
    std::string png("\x89PNG\r\n\x1a\n", 8);
    append_chunk(png, "IHDR", header);
    append_chunk(png, "IDAT", packed);
    append_chunk(png, "IEND", "");
    return png;
}

std::string new_client_uuid()
{
    static thread_local std::mt19937_64 random(std::random_device {}());
    unsigned char bytes[16];
    for (auto& b : bytes)
        b = static_cast<unsigned char>(random());
    // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
    // 10: 0xab turns into 0x4b and 0xff into 0xbf. The other bits stay random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

std::string base64_encode(const std::string& data)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < data.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8
                          | static_cast<unsigned char>(data[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            out.push_back(alphabet[(v >> k) & 63]);
    }
    // One or two bytes are left over. "f" gives "Zg==" and "fo" gives "Zm8=": the missing bytes
    // count as zero bits and the characters made only of them become padding.
    if (i < data.size()) {
        std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size())
            v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

RawConnection::RawConnection(int port) : RawConnection(port, "127.0.0.1") {}

RawConnection::RawConnection(int port, const std::string& source)
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from {};
    from.sin_family = AF_INET;
    // Binding with port 0 fixes the source address and leaves the source port to the kernel. On
    // failure the descriptor is closed and set to -1, so that the destructor does not close it a
    // second time.
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1
        || ::bind(m_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        close(m_fd);
        m_fd = -1;
        return;
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(m_fd);
        m_fd = -1;
    }
}

RawConnection::~RawConnection()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool RawConnection::send(const std::string& bytes)
{
    std::size_t sent = 0;
    while (m_fd >= 0 && sent < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed connection into an error return; otherwise SIGPIPE would end the test
        // program.
        ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return m_fd >= 0;
}

RawReply RawConnection::read_reply(std::chrono::milliseconds deadline)
{
    RawReply reply;
    auto until = std::chrono::steady_clock::now() + deadline;
    while (m_fd >= 0) {
        auto header_end = reply.text.find("\r\n\r\n");
        if (header_end != std::string::npos) {
            // The name is matched in exactly this spelling, and only ahead of the blank line, so
            // the same words in a body do not count. Without it the loop runs until the connection
            // closes or time is up.
            auto at = reply.text.find("Content-Length: ");
            if (at != std::string::npos && at < header_end) {
                std::size_t length = std::stoul(reply.text.substr(at + 16));
                if (reply.text.size() >= header_end + 4 + length)
                    break;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd pfd {m_fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[4096];
        ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative value an error such as a reset. Either counts as
        // no answer only when not one byte came before it.
        if (n <= 0) {
            if (reply.text.empty())
                reply.closed_without_answer = true;
            break;
        }
        reply.text.append(buffer, static_cast<std::size_t>(n));
    }
    // "HTTP/1.1 " is nine characters and the code three, so twelve must be there. For anything
    // else status stays 0.
    if (reply.text.rfind("HTTP/1.1 ", 0) == 0 && reply.text.size() >= 12)
        reply.status = std::stoi(reply.text.substr(9, 3));
    return reply;
}

bool RawConnection::wait_closed(std::chrono::milliseconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    while (m_fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd pfd {m_fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            return false;
        // Bytes that arrive are read and dropped, because the close shows up only after the data
        // queued ahead of it. A reset counts as closed too.
        char buffer[4096];
        ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return true;
    }
    return true;
}

std::string multipart_body(const std::vector<Part>& parts, const std::string& boundary)
{
    std::string body;
    for (const Part& p : parts) {
        // Names, file names and data go in verbatim, with no escaping, so a caller must pick a
        // boundary that its data does not contain.
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.file_name.empty())
            body += "; filename=\"" + p.file_name + "\"";
        body += "\r\n";
        if (!p.content_type.empty())
            body += "Content-Type: " + p.content_type + "\r\n";
        body += "\r\n" + p.data + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

RawReply raw_request(int port, const std::string& source, const std::string& request,
                     std::chrono::milliseconds deadline)
{
    RawConnection connection(port, source);
    // A failed connect also ends here, as send returns false on a descriptor of -1. Both failures
    // are reported as closed without an answer, status 0.
    if (!connection.send(request))
        return RawReply {true, 0, {}};
    return connection.read_reply(deadline);
}

httplib::Client client(int port)
{
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(10, 0);
    c.set_read_timeout(30, 0);
    c.set_write_timeout(30, 0);
    return c;
}

} // namespace servertest
