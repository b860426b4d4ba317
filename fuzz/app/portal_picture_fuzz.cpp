// What a Wayland session's screenshot portal hands over: its PNG file, and
// the outputs (the compositor's layout) that its one picture is cut into.
// The first bytes choose the layout and a picture size; the rest is the file.

#include "shell/wayland/portal_screenshot.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using shell::RgbaBuffer;
using shell::wayland::Output;
namespace portal = shell::wayland::portal_detail;

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    // Big-endian; zero past the end, so every input describes a layout.
    std::uint16_t u16()
    {
        std::uint16_t high = u8();
        return static_cast<std::uint16_t>(high << 8 | u8());
    }
    std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
    std::uint8_t u8() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::string_view rest() const
    {
        return m_at < m_size ? std::string_view(reinterpret_cast<const char*>(m_data + m_at), m_size - m_at)
                             : std::string_view();
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

void cut_every_output(const RgbaBuffer& picture, const std::vector<Output>& outputs)
{
    for (const Output& output : outputs) {
        auto part = portal::cut_output(picture, outputs, output);
        if (part && part->pixels.size() != static_cast<std::size_t>(output.width) * output.height * 4)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Bytes in(data, size);
    std::vector<Output> outputs(1 + in.u8() % 3);
    for (Output& output : outputs) {
        output.name = "output" + std::to_string(outputs.size());
        output.x = in.i16();
        output.y = in.i16();
        output.logical_width = in.u16();
        output.logical_height = in.u16();
        // Bounded so that one input costs at most a few megabytes.
        output.width = in.u16() % 513;
        output.height = in.u16() % 513;
        output.scale = static_cast<std::int8_t>(in.u8());
    }
    RgbaBuffer synthetic;
    synthetic.width = in.u16() % 1025;
    synthetic.height = in.u16() % 1025;
    synthetic.pixels.assign(static_cast<std::size_t>(synthetic.width) * synthetic.height * 4, 0x80);
    cut_every_output(synthetic, outputs);

    auto decoded = portal::decode_picture(in.rest(), "fuzz.png");
    if (decoded) {
        if (decoded->pixels.size() != static_cast<std::size_t>(decoded->width) * decoded->height * 4)
            __builtin_trap();
        cut_every_output(*decoded, outputs);
    }
    return 0;
}
