#pragma once
// A stdio stream that collects what is written to it, for checking the lines
// a function writes to the stream it is given.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

class CapturedStream {
public:
    CapturedStream() : m_stream(open_memstream(&m_buffer, &m_size)) {}
    ~CapturedStream()
    {
        if (m_stream)
            std::fclose(m_stream);
        std::free(m_buffer);
    }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;

    std::FILE* stream() { return m_stream; }
    std::string text()
    {
        std::fflush(m_stream);
        return std::string(m_buffer, m_size);
    }

private:
    char* m_buffer = nullptr;
    std::size_t m_size = 0;
    std::FILE* m_stream;
};

} // namespace testsupport
