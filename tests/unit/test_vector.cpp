/*
 * Tests an untyped growable buffer that counts its length and capacity in bytes, while the typed
 * macros over it count in elements. The ordinary tests push, read, pop and free; the death tests
 * run a misuse in a child process and match the text of the failed assertion, so rewording a
 * checked expression breaks them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "cutil.h"
#include "vector.h"

namespace {

struct Entry {
    int32_t a;
    int32_t b;
};

TEST(VoidVector, GrowsByDoublingFromTheElementSize)
{
    void_vector v{};
    EXPECT_EQ(v.data, nullptr);
    const int32_t expected_sizes[] = {8, 16, 32, 32, 64};
    for (int i = 0; i < 5; ++i) {
        // The extra parentheses keep the comma inside the braces from splitting the macro
        // argument. The fifth push needs 40 bytes, so the capacity goes from 32 to 64.
        vector_push_back(Entry, &v, (Entry{i, -i}));
        EXPECT_EQ(v.len, (i + 1) * 8);
        EXPECT_EQ(v.size, expected_sizes[i]);
    }
    EXPECT_EQ(vector_len(Entry, &v), 5);
    EXPECT_EQ(vector_ref(Entry, &v, 3)->a, 3);
    EXPECT_EQ(vector_back(Entry, &v)->b, -4);

    vector_pop_back(Entry, &v);
    EXPECT_EQ(vector_len(Entry, &v), 4);
    EXPECT_EQ(vector_back(Entry, &v)->a, 3);

    vector_clear(&v);
    EXPECT_EQ(v.len, 0);
    EXPECT_EQ(v.size, 64);  // storage stays allocated
    vector_free(&v);
}

TEST(VoidVector, MixedElementSizesKeepGrowingUntilTheyFit)
{
    void_vector v{};
    char big[40] = {};
    vector_push_back(char, &v, 'x');
    // 41 bytes must fit now; a single doubling from one byte would give 2.
    void_vector_push_back(&v, big, sizeof big);
    EXPECT_EQ(v.len, 41);
    EXPECT_GE(v.size, 41);
    vector_free(&v);
}

using VoidVectorDeathTest = ::testing::Test;

TEST(VoidVectorDeathTest, RefPastTheEndFails)
{
    void_vector v{};
    vector_push_back(int32_t, &v, 7);
    EXPECT_DEATH((void)vector_ref(int32_t, &v, 1), "i < vec->len");
    vector_free(&v);
}

TEST(VoidVectorDeathTest, BackOfTooFewBytesFails)
{
    void_vector v{};
    EXPECT_DEATH((void)vector_back(int32_t, &v), "len <= vec->len");
}

TEST(VoidVectorDeathTest, PopOfEmptyFails)
{
    void_vector v{};
    // Zero would pass this check, so it must see the length after the 4 bytes are taken off.
    EXPECT_DEATH(vector_pop_back(int32_t, &v), "vec->len >= 0");
}

TEST(VoidVectorDeathTest, PushPastA32BitSizeFailsInsteadOfWrapping)
{
    // Pretend the vector is nearly full; the check fires before any write.
    void_vector v{};
    // Adding 4 bytes gives INT32_MAX + 2, which only a 64-bit sum can hold.
    v.len = INT32_MAX - 2;
    v.size = INT32_MAX - 2;
    int32_t x = 0;
    EXPECT_DEATH(void_vector_push_back(&v, &x, sizeof x), "\\(int64_t\\)vec->len \\+ len <= INT32_MAX");
}

TEST(AssertDeathTest, ReportsExpressionFileAndLine)
{
    // The path must start right after the bracket, so an absolute path would not match.
    EXPECT_DEATH(TG_ASSERT(1 + 1 == 3), "1 \\+ 1 == 3 \\(tests/unit/test_vector.cpp:.+\\)");
}

TEST(Cutil, MymemcpyCopiesBytes)
{
    char src[5] = {1, 2, 3, 4, 5};
    char dst[5] = {};
    mymemcpy(dst, src, 5);
    EXPECT_EQ(0, memcmp(src, dst, 5));
    mymemcpy(dst, nullptr, 0);  // a zero-length copy touches nothing
}

}  // namespace
