#include "png_deflate_chain.hpp"

#include <array>
#include <bit>
#include <cstring>

// Block structure and code construction follow RFC 1951 (DEFLATE).

namespace lumivora::core::png_detail {

namespace {

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kLitLenSymbols = 288;
constexpr unsigned kDistSymbols = 32;
constexpr unsigned kEndOfBlock = 256;

// Extra bits after each literal/length symbol (only lengths, 257..285, have
// any) and after each distance symbol.
constexpr std::array<std::uint8_t, kLitLenSymbols> kLitLenExtra = [] {
    std::array<std::uint8_t, kLitLenSymbols> extra {};
    for (unsigned s = 265; s < 285; ++s)
        extra[s] = static_cast<std::uint8_t>((s - 261) / 4);
    return extra;
}();
constexpr std::array<std::uint8_t, kDistSymbols> kDistExtra = [] {
    std::array<std::uint8_t, kDistSymbols> extra {};
    for (unsigned s = 4; s < 30; ++s)
        extra[s] = static_cast<std::uint8_t>(s / 2 - 1);
    return extra;
}();

// Least-significant-bit-first reader. Past the end it supplies zero bits and
// remembers that it did, so callers check overrun() instead of every read.
class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    // Afterwards at least 56 bits are buffered: enough for one length and
    // distance pair with all their extra bits.
    void refill()
    {
        if (m_count > 56)
            return; // also keeps the shifts below under 64
        if (m_next <= m_size && m_size - m_next >= 8) {
            std::uint64_t word;
            std::memcpy(&word, m_data + m_next, 8);
            if constexpr (std::endian::native == std::endian::big)
                word = byte_swap(word);
            m_bits |= word << m_count;
            m_next += (63 - m_count) >> 3;
            m_count |= 56;
            return;
        }
        while (m_count <= 56) {
            const std::uint64_t byte = m_next < m_size ? m_data[m_next] : 0;
            m_bits |= byte << m_count;
            ++m_next;
            m_count += 8;
        }
    }

    std::uint32_t peek(unsigned count) const { return static_cast<std::uint32_t>(m_bits & ((1ull << count) - 1)); }
    void skip(unsigned count)
    {
        m_bits >>= count;
        m_count -= count;
    }
    std::uint32_t take(unsigned count)
    {
        const std::uint32_t value = peek(count);
        skip(count);
        return value;
    }

    std::size_t position() const { return m_next * 8 - m_count; }
    bool overrun() const { return position() > m_size * 8; }

    // Restarts reading at a byte offset (used to step over stored data).
    void seek_byte(std::size_t offset)
    {
        m_next = offset;
        m_bits = 0;
        m_count = 0;
    }

private:
    static std::uint64_t byte_swap(std::uint64_t value)
    {
        std::uint64_t swapped = 0;
        for (int i = 0; i < 8; ++i, value >>= 8)
            swapped = (swapped << 8) | (value & 0xff);
        return swapped;
    }

    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_next = 0; // bytes moved into m_bits so far, zeros past the end included
    std::uint64_t m_bits = 0;
    unsigned m_count = 0;
};

// A canonical Huffman code. Codes up to kTableBits long are resolved by one
// table look-up whose entry also counts the extra bits that follow the
// symbol, so a length or distance is stepped over with a single shift.
// Longer codes, rare by construction, are decoded bit by bit from the code
// length counts.
class HuffmanCode {
public:
    static constexpr unsigned kTableBits = 10;

    // `extra` gives the extra bits after each symbol (nullptr: none). False
    // when the lengths over-subscribe the code space.
    bool build(const std::uint8_t* lengths, unsigned symbols, const std::uint8_t* extra)
    {
        m_counts.fill(0);
        for (unsigned s = 0; s < symbols; ++s)
            ++m_counts[lengths[s]];
        m_counts[0] = 0;

        int unused = 1;
        for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
            unused = unused * 2 - m_counts[len];
            if (unused < 0)
                return false;
        }

        std::array<std::uint16_t, kMaxCodeBits + 2> offsets {};
        for (unsigned len = 1; len <= kMaxCodeBits; ++len)
            offsets[len + 1] = static_cast<std::uint16_t>(offsets[len] + m_counts[len]);
        for (unsigned s = 0; s < symbols; ++s) {
            if (lengths[s] != 0)
                m_sorted[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);
        }

        // Codes of each length are consecutive numbers in symbol order; the
        // table is indexed by the code's bits in stream order (reversed).
        m_table.fill(0);
        std::array<std::uint32_t, kMaxCodeBits + 1> next_code {};
        std::uint32_t code = 0;
        for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
            code = (code + m_counts[len - 1]) << 1;
            next_code[len] = code;
        }
        for (unsigned s = 0; s < symbols; ++s) {
            const unsigned len = lengths[s];
            if (len == 0)
                continue;
            const std::uint32_t value = next_code[len]++;
            if (len > kTableBits)
                continue;
            const std::uint32_t reversed = reverse_bits(value, len);
            const unsigned skip = len + (extra ? extra[s] : 0);
            const std::uint32_t entry = s | (skip << kSkipShift);
            for (std::uint32_t i = reversed; i < (1u << kTableBits); i += 1u << len)
                m_table[i] = entry;
        }
        m_extra = extra;
        return true;
    }

    // The next symbol, its code and extra bits consumed; -1 when the bits
    // form no code. The caller has refilled the reader.
    int decode(BitReader& reader) const
    {
        const std::uint32_t entry = m_table[reader.peek(kTableBits)];
        if (entry != 0) {
            reader.skip(entry >> kSkipShift);
            return static_cast<int>(entry & kSymbolMask);
        }
        const int symbol = decode_slowly(reader);
        if (symbol >= 0 && m_extra)
            reader.skip(m_extra[symbol]);
        return symbol;
    }

private:
    static constexpr unsigned kSkipShift = 16;
    static constexpr std::uint32_t kSymbolMask = 0xffff;

    static std::uint32_t reverse_bits(std::uint32_t value, unsigned count)
    {
        std::uint32_t reversed = 0;
        for (unsigned b = 0; b < count; ++b, value >>= 1)
            reversed = (reversed << 1) | (value & 1u);
        return reversed;
    }

    int decode_slowly(BitReader& reader) const
    {
        int code = 0;
        int first = 0;
        int index = 0;
        for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
            code |= static_cast<int>(reader.take(1));
            const int count = m_counts[len];
            if (code - first < count)
                return m_sorted[static_cast<std::size_t>(index + code - first)];
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

    std::array<std::uint32_t, 1u << kTableBits> m_table {};
    std::array<std::uint16_t, kMaxCodeBits + 1> m_counts {};
    std::array<std::uint16_t, kLitLenSymbols> m_sorted {};
    const std::uint8_t* m_extra = nullptr;
};

struct BlockCodes {
    HuffmanCode literal_length;
    HuffmanCode distance;
};

bool build_fixed_codes(BlockCodes& codes)
{
    std::array<std::uint8_t, kLitLenSymbols> lengths {};
    for (unsigned s = 0; s < kLitLenSymbols; ++s)
        lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    std::array<std::uint8_t, kDistSymbols> dist_lengths {};
    dist_lengths.fill(5);
    return codes.literal_length.build(lengths.data(), kLitLenSymbols, kLitLenExtra.data())
           && codes.distance.build(dist_lengths.data(), kDistSymbols, kDistExtra.data());
}

bool read_dynamic_codes(BitReader& reader, BlockCodes& codes)
{
    reader.refill();
    const unsigned literal_count = reader.take(5) + 257;
    const unsigned distance_count = reader.take(5) + 1;
    const unsigned length_code_count = reader.take(4) + 4;
    if (literal_count > 286 || distance_count > 30)
        return false;

    static constexpr std::array<std::uint8_t, 19> kOrder
        = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::array<std::uint8_t, 19> length_code_lengths {};
    for (unsigned i = 0; i < length_code_count; ++i) {
        if (i % 8 == 0)
            reader.refill();
        length_code_lengths[kOrder[i]] = static_cast<std::uint8_t>(reader.take(3));
    }
    HuffmanCode length_code;
    if (!length_code.build(length_code_lengths.data(), 19, nullptr))
        return false;

    // Literal/length and distance code lengths form one sequence; a repeat
    // may run across the boundary between them.
    std::array<std::uint8_t, kLitLenSymbols + kDistSymbols> lengths {};
    const unsigned total = literal_count + distance_count;
    unsigned n = 0;
    while (n < total) {
        reader.refill();
        const int symbol = length_code.decode(reader);
        if (symbol < 0)
            return false;
        if (symbol < 16) {
            lengths[n++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        std::uint8_t value = 0;
        unsigned repeat = 0;
        if (symbol == 16) {
            if (n == 0)
                return false;
            value = lengths[n - 1];
            repeat = 3 + reader.take(2);
        } else if (symbol == 17) {
            repeat = 3 + reader.take(3);
        } else {
            repeat = 11 + reader.take(7);
        }
        if (repeat > total - n)
            return false;
        while (repeat-- > 0)
            lengths[n++] = value;
    }
    if (lengths[kEndOfBlock] == 0)
        return false;
    return codes.literal_length.build(lengths.data(), literal_count, kLitLenExtra.data())
           && codes.distance.build(lengths.data() + literal_count, distance_count, kDistExtra.data());
}

// Steps over the compressed symbols of one block up to its end-of-block code.
bool skip_symbols(BitReader& reader, const BlockCodes& codes)
{
    for (;;) {
        reader.refill();
        const int symbol = codes.literal_length.decode(reader);
        if (symbol < static_cast<int>(kEndOfBlock)) {
            // Zero bits past the end may well decode as literals forever.
            if (symbol < 0 || reader.overrun())
                return false;
            continue;
        }
        if (symbol == static_cast<int>(kEndOfBlock))
            return true;
        // Symbols 286 and 287 and distances 30 and 31 never occur in valid data.
        const int distance = codes.distance.decode(reader);
        if (symbol > 285 || distance < 0 || distance > 29 || reader.overrun())
            return false;
    }
}

} // namespace

std::optional<DeflateTail> find_deflate_tail(const std::uint8_t* data, std::size_t size)
{
    BitReader reader(data, size);
    BlockCodes codes;
    static const BlockCodes fixed_codes = [] {
        BlockCodes built;
        build_fixed_codes(built);
        return built;
    }();

    for (;;) {
        reader.refill();
        const std::size_t header = reader.position();
        const bool final_block = reader.take(1) != 0;
        const unsigned type = reader.take(2);
        if (type == 0) {
            // Stored: the length fields start at the next byte boundary.
            const std::size_t start = (reader.position() + 7) / 8;
            if (start > size || size - start < 4)
                return std::nullopt;
            const unsigned length = data[start] | (data[start + 1] << 8);
            const unsigned check = data[start + 2] | (data[start + 3] << 8);
            if ((length ^ 0xffffu) != check || size - start - 4 < length)
                return std::nullopt;
            reader.seek_byte(start + 4 + length);
        } else if (type == 1) {
            if (!skip_symbols(reader, fixed_codes))
                return std::nullopt;
        } else if (type == 2) {
            if (!read_dynamic_codes(reader, codes) || !skip_symbols(reader, codes))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (reader.overrun())
            return std::nullopt;
        if (final_block)
            return DeflateTail {header, reader.position()};
    }
}

std::optional<std::size_t> make_deflate_joinable(std::uint8_t* data, std::size_t size, std::size_t capacity)
{
    if (capacity < size + kJoinableSlack)
        return std::nullopt;
    const auto tail = find_deflate_tail(data, size);
    if (!tail)
        return std::nullopt;

    data[tail->final_block_bit / 8] &= static_cast<std::uint8_t>(~(1u << (tail->final_block_bit % 8)));

    // An empty stored block: three zero header bits right after the last
    // code, zero padding to the byte boundary, then LEN 0 and NLEN 0xffff.
    const std::size_t end = tail->end_bit;
    std::size_t used = (end + 7) / 8;
    if (end % 8 != 0)
        data[end / 8] &= static_cast<std::uint8_t>((1u << (end % 8)) - 1);
    const std::size_t aligned = (end + 3 + 7) / 8;
    while (used < aligned)
        data[used++] = 0;
    data[used++] = 0x00;
    data[used++] = 0x00;
    data[used++] = 0xff;
    data[used++] = 0xff;
    return used;
}

} // namespace lumivora::core::png_detail
