/*
 * Checks the code that finds where a raw DEFLATE stream ends and rewrites it so that another
 * stream can follow. Real libdeflate and zlib output is used, along with damaged and random bytes.
 * In the joining tests every piece except the last goes through make_joinable, the pieces are
 * appended byte for byte, and zlib must inflate the result to the concatenated inputs. The last
 * piece stays as compressed, because its final-block flag is what ends the joined stream.
 */
#include "core/png_deflate_chain.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using lumivora::core::png_detail::find_deflate_tail;
using lumivora::core::png_detail::kJoinableSlack;
using lumivora::core::png_detail::make_deflate_joinable;

using Bytes = std::vector<std::uint8_t>;

Bytes libdeflate_raw(const Bytes& input, int level)
{
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    // The bound is enough for any input of this size at this level, so compression cannot run out
    // of room, which libdeflate would report as 0. The vector is then cut to the bytes written.
    Bytes out(libdeflate_deflate_compress_bound(compressor, input.size()));
    out.resize(libdeflate_deflate_compress(compressor, input.data(), input.size(), out.data(), out.size()));
    libdeflate_free_compressor(compressor);
    return out;
}

// zlib makes block types libdeflate rarely picks on its own (fixed codes
// only, Huffman only, run-length) and splits long inputs into many blocks.
Bytes zlib_raw(const Bytes& input, int level, int strategy)
{
    z_stream z;
    // Null allocator fields make zlib use its own allocation functions.
    std::memset(&z, 0, sizeof z);
    // Negative window bits select raw DEFLATE with a 32 KiB window: no zlib header or checksum,
    // which would otherwise sit between joined pieces.
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    Bytes out(deflateBound(&z, static_cast<uLong>(input.size())));
    z.next_in = const_cast<std::uint8_t*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // One call can finish the stream because the buffer has the size deflateBound gave after the
    // level and strategy were set.
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Inflates a raw DEFLATE stream with zlib; empty on error or when input is
// left over after the final block.
Bytes inflate_raw(const Bytes& stream, std::size_t expected_size, bool& ok)
{
    z_stream z;
    std::memset(&z, 0, sizeof z);
    ok = inflateInit2(&z, -15) == Z_OK;
    // The spare byte exposes a stream that inflates to more than expected, and keeps the output
    // buffer non-empty when nothing is expected.
    Bytes out(expected_size + 1);
    z.next_in = const_cast<std::uint8_t*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_FINISH);
    // A piece still marked final in the middle of a chain also ends with Z_STREAM_END; the unread
    // input after it is what gives it away.
    ok = ok && status == Z_STREAM_END && z.avail_in == 0;
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

Bytes make_joinable(Bytes stream)
{
    // The stream length is kept apart from the enlarged buffer length, since make_deflate_joinable
    // needs both: where the data ends and how far it may write.
    const std::size_t size = stream.size();
    stream.resize(size + kJoinableSlack);
    const auto joined = make_deflate_joinable(stream.data(), size, stream.size());
    EXPECT_TRUE(joined.has_value());
    // On success this trims the unused slack. On failure it restores the old length, so the caller
    // still gets the stream without stray zero bytes.
    stream.resize(joined.value_or(size));
    return stream;
}

// Inputs with different characters: random bytes (stored blocks), runs,
// text-like data and image-like ramps.
std::vector<Bytes> sample_inputs()
{
    // The fixed seed gives the same inputs on every run. Tests pick inputs by index, so their
    // order matters.
    std::mt19937 random(1234);
    std::vector<Bytes> inputs;

    Bytes noise(70000);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(random());
    inputs.push_back(noise);

    inputs.push_back(Bytes(300000, 0));

    Bytes text;
    const std::string words[] = {"screen ", "capture ", "region ", "clipboard ", "upload\n", "pixel "};
    while (text.size() < 200000) {
        const std::string& word = words[random() % 6];
        text.insert(text.end(), word.begin(), word.end());
    }
    inputs.push_back(text);

    // The value climbs from 0 to 255 over 1024 bytes and gains 0 to 2 of noise; the cast wraps, so
    // 255 + 2 becomes 1.
    Bytes ramp(500000);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<std::uint8_t>((i % 1024) / 4 + (random() % 3));
    inputs.push_back(ramp);

    // An empty input still compresses to a stream with a final block, so joining has to cope with
    // a piece that adds no output.
    inputs.push_back(Bytes {});
    inputs.push_back(Bytes {42});
    return inputs;
}

TEST(DeflateChain, TailIsTheEndOfTheStream)
{
    for (const auto& input : sample_inputs()) {
        for (int level : {0, 1, 4, 9, 12}) {
            const Bytes stream = libdeflate_raw(input, level);
            // Positions are in bits, counted from the lowest bit of each byte. An end_bit of 13
            // means (13 + 7) / 8 = 2 bytes, and bit 13 itself is mask 1 << 5 in byte 1.
            const auto tail = find_deflate_tail(stream.data(), stream.size());
            ASSERT_TRUE(tail.has_value()) << "size " << input.size() << " level " << level;
            // libdeflate writes nothing after the final block but padding.
            EXPECT_EQ((tail->end_bit + 7) / 8, stream.size());
            EXPECT_LT(tail->final_block_bit, tail->end_bit);
            // The final block's header has its BFINAL bit set.
            EXPECT_NE(stream[tail->final_block_bit / 8] & (1u << (tail->final_block_bit % 8)), 0u);
        }
    }
}

TEST(DeflateChain, JoinedLibdeflateStreamsInflateToTheConcatenation)
{
    const auto inputs = sample_inputs();
    for (int level : {0, 1, 2, 3, 6, 9, 12}) {
        Bytes joined;
        Bytes expected;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const Bytes stream = libdeflate_raw(inputs[i], level);
            const bool last = i + 1 == inputs.size();
            const Bytes piece = last ? stream : make_joinable(stream);
            joined.insert(joined.end(), piece.begin(), piece.end());
            expected.insert(expected.end(), inputs[i].begin(), inputs[i].end());
        }
        bool ok = false;
        const Bytes inflated = inflate_raw(joined, expected.size(), ok);
        EXPECT_TRUE(ok) << "level " << level;
        EXPECT_TRUE(inflated == expected) << "level " << level;
    }
}

TEST(DeflateChain, JoinsEveryBlockTypeZlibWrites)
{
    const auto inputs = sample_inputs();
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
        for (int level : {0, 1, 6, 9}) {
            Bytes joined;
            Bytes expected;
            // Reversed order: the last piece is a one-byte input this time.
            for (std::size_t i = inputs.size(); i-- > 0;) {
                // The loop tests i before decrementing it, so the unsigned index runs from size -
                // 1 down to 0 without wrapping. Index 0 therefore supplies the unmodified closing
                // piece.
                const Bytes stream = zlib_raw(inputs[i], level, strategy);
                const Bytes piece = i == 0 ? stream : make_joinable(stream);
                joined.insert(joined.end(), piece.begin(), piece.end());
                expected.insert(expected.end(), inputs[i].begin(), inputs[i].end());
            }
            bool ok = false;
            const Bytes inflated = inflate_raw(joined, expected.size(), ok);
            EXPECT_TRUE(ok) << "strategy " << strategy << " level " << level;
            EXPECT_TRUE(inflated == expected) << "strategy " << strategy << " level " << level;
        }
    }
}

TEST(DeflateChain, TruncatedStreamsAreRejected)
{
    const auto inputs = sample_inputs();
    for (const auto& input : {inputs[2], inputs[3]}) {
        // Stream bits reach into the last byte, so even the mildest cut, two bytes, removes a full
        // byte of data and part of another.
        const Bytes stream = libdeflate_raw(input, 6);
        for (std::size_t cut :
             {std::size_t {0}, std::size_t {1}, stream.size() / 3, stream.size() / 2, stream.size() - 2}) {
            EXPECT_FALSE(find_deflate_tail(stream.data(), cut).has_value()) << "cut at " << cut;
        }
    }
}

TEST(DeflateChain, MalformedStreamsLeaveTheDataAlone)
{
    // Block type 3 is reserved.
    Bytes reserved = {0x07, 0x00, 0x00, 0x00};
    // Copied before the slack is added, so the later comparison covers just the four stream bytes.
    // The slack itself rules out lack of room as the reason for the refusal.
    const Bytes before = reserved;
    reserved.resize(reserved.size() + kJoinableSlack);
    EXPECT_FALSE(make_deflate_joinable(reserved.data(), 4, reserved.size()).has_value());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), reserved.begin()));

    // A stored block whose length check does not match.
    const Bytes stored = {0x01, 0x05, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5};
    // The length field says 5, so its complement should be 0xFFFA, but it is 0. All five payload
    // bytes are present, leaving the mismatch as the only reason to refuse.
    EXPECT_FALSE(find_deflate_tail(stored.data(), stored.size()).has_value());

    // Too little room for the padding block.
    Bytes valid = libdeflate_raw(Bytes(1000, 7), 6);
    // Passing the stream size as the capacity leaves no slack at all.
    EXPECT_FALSE(make_deflate_joinable(valid.data(), valid.size(), valid.size()).has_value());
}

TEST(DeflateChain, RandomGarbageNeverReadsOutOfBounds)
{
    // Results do not matter here; running under sanitizers or not, the scan
    // must end and stay inside the buffer.
    std::mt19937 random(99);
    for (int round = 0; round < 2000; ++round) {
        // Sizes range from 0 to 199, so an empty buffer is allowed too.
        Bytes garbage(random() % 200);
        for (auto& b : garbage)
            b = static_cast<std::uint8_t>(random());
        const auto tail = find_deflate_tail(garbage.data(), garbage.size());
        // Random bytes may happen to form a complete stream, so a result is accepted as long as it
        // ends inside the buffer: at most bit 24 for 3 bytes.
        if (tail) {
            EXPECT_LE(tail->end_bit, garbage.size() * 8);
        }
    }
}

} // namespace
