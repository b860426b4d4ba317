#include "core/png_encode_settings.hpp"
#include "core/png_filters.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using lumivora::core::png_detail::choose_filter_quickly;
using lumivora::core::png_detail::filter_row;
using lumivora::core::png_detail::row_cost;
using lumivora::core::png_detail::RowFilter;
using lumivora::core::png_detail::usable_cores;

// The choice made the slow way: each filter tried in turn, the first lowest
// row_cost kept.
RowFilter choose_by_trying(const std::vector<std::uint8_t>& row, const std::vector<std::uint8_t>& above)
{
    RowFilter best = RowFilter::none;
    std::uint64_t best_cost = row_cost(row.data(), row.size());
    std::vector<std::uint8_t> trial(row.size());
    for (RowFilter filter : {RowFilter::sub, RowFilter::up, RowFilter::paeth}) {
        filter_row(filter, row.data(), above.data(), trial.data(), row.size());
        const std::uint64_t cost = row_cost(trial.data(), trial.size());
        if (cost < best_cost) {
            best_cost = cost;
            best = filter;
        }
    }
    return best;
}

// Rows shaped to make each filter win somewhere: noise, flat runs, copies of
// the row above, horizontal and vertical gradients, and mixes of them, at
// lengths around the 32-byte blocks the quick path works in.
TEST(PngFilters, QuickChoiceMatchesTryingEachFilter)
{
    if (!choose_filter_quickly(std::vector<std::uint8_t>(8).data(), std::vector<std::uint8_t>(8).data(), 8))
        GTEST_SKIP() << "no quick filter choice on this processor";
    std::mt19937 random(7);
    auto byte = [&] { return static_cast<std::uint8_t>(random()); };
    int wins[5] = {};
    for (std::size_t pixels : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 64u, 100u, 1280u, 3840u}) {
        const std::size_t size = pixels * 4;
        for (int shape = 0; shape < 8; ++shape) {
            for (int repeat = 0; repeat < 6; ++repeat) {
                std::vector<std::uint8_t> row(size), above(size);
                for (std::size_t i = 0; i < size; ++i) {
                    const std::size_t x = i / 4;
                    switch (shape) {
                    case 0: // noise
                        row[i] = byte();
                        above[i] = byte();
                        break;
                    case 1: // the row above repeated, noise within it
                        above[i] = byte();
                        row[i] = above[i];
                        break;
                    case 2: // horizontal gradient
                        row[i] = static_cast<std::uint8_t>(x * 3 + i % 4);
                        above[i] = byte();
                        break;
                    case 3: // vertical gradient over noise
                        above[i] = byte();
                        row[i] = static_cast<std::uint8_t>(above[i] + 1);
                        break;
                    case 4: // flat
                        row[i] = above[i] = 200;
                        break;
                    case 5: // both gradients: Paeth's case
                        above[i] = static_cast<std::uint8_t>(x * 5 + repeat);
                        row[i] = static_cast<std::uint8_t>(x * 5 + repeat + 9);
                        break;
                    case 6: // text-like: sparse marks on a flat ground
                        above[i] = random() % 9 == 0 ? byte() : 255;
                        row[i] = random() % 7 == 0 ? byte() : 255;
                        break;
                    default: // halves of different kinds
                        above[i] = byte();
                        row[i] = x < pixels / 2 ? above[i] : static_cast<std::uint8_t>(x);
                        break;
                    }
                }
                const RowFilter expected = choose_by_trying(row, above);
                ++wins[static_cast<int>(expected)];
                const auto quick = choose_filter_quickly(row.data(), above.data(), size);
                ASSERT_TRUE(quick.has_value());
                ASSERT_EQ(static_cast<int>(*quick), static_cast<int>(expected))
                    << "row of " << pixels << " pixels, shape " << shape << ", repeat " << repeat;
            }
        }
    }
    // The table is only a test of the choice if every candidate won somewhere.
    for (RowFilter filter : {RowFilter::none, RowFilter::sub, RowFilter::up, RowFilter::paeth})
        EXPECT_GT(wins[static_cast<int>(filter)], 0) << "filter " << static_cast<int>(filter) << " never chosen";
}

// Restores the calling thread's CPU affinity when the test ends.
class AffinityGuard {
public:
    AffinityGuard() { m_ok = sched_getaffinity(0, sizeof m_saved, &m_saved) == 0; }
    ~AffinityGuard()
    {
        if (m_ok)
            sched_setaffinity(0, sizeof m_saved, &m_saved);
    }
    bool ok() const { return m_ok; }
    const cpu_set_t& saved() const { return m_saved; }

private:
    cpu_set_t m_saved {};
    bool m_ok = false;
};

// The encoder runs one thread per core it may use, not one per core the
// machine has: under taskset or a cpuset the extra threads only queue.
TEST(PngFilters, ThreadCountFollowsTheAffinity)
{
    AffinityGuard guard;
    ASSERT_TRUE(guard.ok());
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &guard.saved()))
            allowed.push_back(cpu);
    ASSERT_FALSE(allowed.empty());
    EXPECT_EQ(usable_cores(), allowed.size());

    for (std::size_t count = 1; count <= std::min<std::size_t>(allowed.size(), 3); ++count) {
        cpu_set_t some;
        CPU_ZERO(&some);
        for (std::size_t i = 0; i < count; ++i)
            CPU_SET(allowed[i], &some);
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        EXPECT_EQ(usable_cores(), count) << "allowed " << count << " of " << allowed.size() << " cores";
    }
}

} // namespace
