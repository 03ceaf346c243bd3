// The shared pieces of the P2SS model: folding, number-code groups, the
// sub-range table, and the writer's recency buckets against the reader's
// rings.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "codecs/p2ss.h"

namespace {

using namespace p2ss;

struct FoldCase {
    int depth, prediction, value, symbol;
};

TEST(P2ssFold, WorkedExamples) {
    const FoldCase cases[] = {
        // p = 3 at depth 15: 3, 4, 2, 5, 1, 6, 0 give 0 to 6, then 7.. alone.
        {15, 3, 3, 0},
        {15, 3, 4, 1},
        {15, 3, 2, 2},
        {15, 3, 5, 3},
        {15, 3, 1, 4},
        {15, 3, 6, 5},
        {15, 3, 0, 6},
        {15, 3, 7, 7},
        {15, 3, 20, 20},
        {15, 3, 31, 31},
        // p = 28: above runs out first.
        {15, 28, 24, 7},
        {15, 28, 0, 31},
        {15, 28, 31, 5},
        {15, 28, 25, 6},
        {15, 16, 16, 0},
        {15, 15, 0, 30},
        {15, 15, 31, 31},
        // Depth 24: predicted 200, actual 10 folds to 255 - 10.
        {24, 200, 10, 245},
        {24, 200, 201, 1},
        {24, 200, 199, 2},
        {24, 0, 255, 255},
        {24, 255, 0, 255},
        {24, 127, 255, 255},
        {24, 128, 0, 255},
    };
    for (const FoldCase& c : cases) {
        const int s = c.depth == 15 ? fold<31, 16>(c.value, c.prediction)
                                    : fold<255, 128>(c.value, c.prediction);
        EXPECT_EQ(s, c.symbol) << c.depth << " p=" << c.prediction << " v=" << c.value;
    }
}

// For every prediction the fold is a permutation of 0..Max and unfold its
// inverse; symbols a damaged stream may give beyond Max still land in range.
template <int Max, int Half>
void check_fold_is_a_permutation() {
    for (int p = 0; p <= Max; ++p) {
        std::vector<int> seen(Max + 1, 0);
        for (int v = 0; v <= Max; ++v) {
            const int s = fold<Max, Half>(v, p);
            ASSERT_GE(s, 0);
            ASSERT_LE(s, Max);
            ++seen[size_t(s)];
            EXPECT_EQ((unfold<Max, Half>(s, p)), v) << "p=" << p << " s=" << s;
        }
        for (int n : seen) EXPECT_EQ(n, 1) << "p=" << p;
        for (int s = Max + 1; s <= 255; ++s) {
            const int v = unfold<Max, Half>(s, p);
            EXPECT_GE(v, 0);
            EXPECT_LE(v, Max);
        }
    }
}

TEST(P2ssFold, PermutationAndInverseAtBothDepths) {
    check_fold_is_a_permutation<31, 16>();
    check_fold_is_a_permutation<255, 128>();
}

TEST(P2ssNumberCode, Groups) {
    const std::array<std::array<int, 2>, 14> cases = {{{0, 0},
                                                       {1, 1},
                                                       {2, 1},
                                                       {3, 2},
                                                       {6, 2},
                                                       {7, 3},
                                                       {14, 3},
                                                       {15, 4},
                                                       {30, 4},
                                                       {31, 5},
                                                       {126, 6},
                                                       {127, 7},
                                                       {254, 7},
                                                       {255, 8}}};
    for (const auto& [v, g] : cases) {
        EXPECT_EQ(number_group(v), g) << v;
        EXPECT_LE(number_group_start(g), v);
        if (g < 8) {
            EXPECT_LT(v - number_group_start(g), 1 << g) << v;
        }
    }
}

// Every entry lies in 1 .. range - 1 for every range of its row, so both
// outcomes stay codable; probability 0 gives 1 throughout.
TEST(P2ssSubRange, BoundsAndValues) {
    uint16_t prob[kContexts];
    for (int k = 0; k < kContexts; ++k) prob[k] = uint16_t(k * 517);
    prob[0] = 0;
    prob[1] = 65535;
    prob[2] = 1;
    std::vector<uint8_t> table(2 * kSubRanges);
    build_subrange_table(prob, table.data());
    auto q_of = [&](uint32_t range, int k) {
        return load16(table.data(), subrange_index(range, k));
    };
    for (uint32_t r = 0; r < 128; ++r) {
        const uint32_t range = (128 + r) << 8;  // the smallest range of the row
        EXPECT_EQ(q_of(range, 0), 1u);
        EXPECT_EQ(q_of(range | 0xFF, 2), 1u);
        EXPECT_EQ(q_of(range | 0x7F, 1), 65535u * (128 + r) / 256);
        for (int k = 0; k < 128; ++k) {
            const uint32_t q = q_of(range, k);
            EXPECT_GE(q, 1u);
            EXPECT_LT(q, range);
            EXPECT_EQ(q_of(range | 0xFF, k), q);  // only the top byte counts
            EXPECT_EQ(q, std::max(1u, uint32_t(prob[k]) * (128 + r) / 256)) << r << " " << k;
        }
    }
    EXPECT_EQ(q_of(0xFFFF, 1), 65279u);
    EXPECT_EQ(q_of(0x8000, 100), 100u * 517 * 128 / 256);
    // Every range and context has its own entry inside the table.
    std::vector<int> used(kSubRanges, 0);
    for (uint32_t top = 128; top < 256; ++top)
        for (int k = 0; k < 128; ++k) {
            const uint32_t i = subrange_index(top << 8, k);
            ASSERT_LT(i, uint32_t(kSubRanges));
            ++used[i];
        }
    for (int n : used) EXPECT_EQ(n, 1);
}

// The multiplying form gives the table's entry for every probability and
// every top byte of the range, the low byte of the range not counting.
TEST(P2ssSubRange, FactorsGiveTheTable) {
    for (uint32_t p = 0; p < 65536; ++p) {
        const uint64_t f = subrange_factor(uint16_t(p));
        for (uint32_t top = 128; top < 256; ++top) {
            const uint32_t want = std::max(1u, p * top / 256);
            for (uint32_t low : {0u, 0xFFu}) {
                const uint64_t q = subrange_by_factor(f, uint64_t(top << 8 | low) << 48);
                ASSERT_EQ(q & ~kTop16, 0u);
                ASSERT_EQ(q >> 48, want) << p << " " << top;
            }
        }
    }
}

// Logical entries 0..30 of a reader's ring.
std::vector<int32_t> ring_entries(const uint8_t* ring, uint32_t head) {
    std::vector<int32_t> v;
    for (uint32_t i = 0; i < 31; ++i) v.push_back(load32(ring, (head + i) & 31));
    return v;
}

std::vector<int32_t> bucket_entries(const uint8_t* bucket) {
    std::vector<int32_t> v;
    for (uint32_t i = 0; i < 31; ++i) v.push_back(load32(bucket, i));
    return v;
}

TEST(P2ssCache, HitMovesAtOneAndThirty) {
    std::array<uint8_t, 128> bucket{};
    for (uint32_t i = 0; i < 32; ++i) store32(bucket.data(), i, int32_t(100 + i));
    recency_hit(bucket.data(), 1, 101);
    EXPECT_EQ(load32(bucket.data(), 0), 101);
    EXPECT_EQ(load32(bucket.data(), 1), 100);
    EXPECT_EQ(load32(bucket.data(), 2), 102);

    for (uint32_t i = 0; i < 32; ++i) store32(bucket.data(), i, int32_t(100 + i));
    recency_hit(bucket.data(), 30, 130);
    EXPECT_EQ(load32(bucket.data(), 0), 130);
    EXPECT_EQ(load32(bucket.data(), 15), 100);
    EXPECT_EQ(load32(bucket.data(), 30), 115);
    EXPECT_EQ(load32(bucket.data(), 14), 114);
    EXPECT_EQ(load32(bucket.data(), 31), 131);

    recency_miss(bucket.data(), 7);
    EXPECT_EQ(load32(bucket.data(), 0), 7);
    EXPECT_EQ(load32(bucket.data(), 1), 130);
    EXPECT_EQ(load32(bucket.data(), 16), 100);  // old entry 15
    EXPECT_EQ(load32(bucket.data(), 30), 129);  // old entry 29; old 30 (115) dropped
    EXPECT_EQ(load32(bucket.data(), 31), 131);  // never moved
}

// The reader's ring with a moving head keeps the writer's order of entries
// 0..30 through any mix of hits and misses, starting from any head.
TEST(P2ssCache, RingFollowsRecencyOrder) {
    uint64_t seed = 12345;
    auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(seed >> 33);
    };
    for (uint32_t start_head : {0u, 1u, 17u, 31u}) {
        std::array<uint8_t, 128> bucket{}, ring{};
        uint32_t head = start_head;
        for (int step = 0; step < 2000; ++step) {
            const bool hit = next() % 3 != 0;
            if (hit) {
                const uint32_t n = next() % 31;
                const int32_t v = load32(bucket.data(), n);
                recency_hit(bucket.data(), n, v);
                EXPECT_EQ(ring_hit(ring.data(), head, n), v);
            } else {
                const int32_t v = int32_t(next());
                recency_miss(bucket.data(), v);
                head = ring_miss(ring.data(), head, v);
            }
            ASSERT_EQ(ring_entries(ring.data(), head), bucket_entries(bucket.data())) << step;
        }
    }
}

// A damaged stream may ask for any index up to 255: taken modulo 32 inside
// the ring, never past its 128 bytes.
TEST(P2ssCache, RingIndexWrapsInsideTheBucket) {
    std::array<uint8_t, 128 + 8> mem{};
    uint8_t* ring = mem.data() + 4;
    for (uint32_t i = 0; i < 32; ++i) store32(ring, i, int32_t(i));
    EXPECT_EQ(ring_hit(ring, 5, 255), int32_t((5 + 255) & 31));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(mem[size_t(i)], 0);
        EXPECT_EQ(mem[132 + size_t(i)], 0);
    }
}

}  // namespace
