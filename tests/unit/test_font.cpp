// The generated font texture: it decodes as the drawing layer needs it, and
// its cells hold the right characters, the right way up, at the right place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tessel_image.h"

namespace {

constexpr int kCellW = 9, kCellH = 16;

class FontTexture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::ifstream f(std::string(SNAKE_BINARY_DIR) + "/font.dds", std::ios::binary);
        ASSERT_TRUE(f.good()) << "font.dds was not built";
        file_.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        tex_ = decode_dds(file_.data(), file_.size());
    }
    void TearDown() override { std::free(tex_); }

    const uint8_t* texel(int x, int y) const
    {
        const auto* base = static_cast<const uint8_t*>(tex_->data[0].data);
        return base + size_t(y) * tex_->data[0].row_pitch + size_t(x) * 4;
    }
    uint8_t alpha(int x, int y) const { return texel(x, y)[3]; }

    // Lit texels of the cell of code c, as (x, y) within the cell.
    std::vector<std::pair<int, int>> lit(int c) const
    {
        std::vector<std::pair<int, int>> out;
        const int x0 = (c % 64) * kCellW, y0 = (c / 64) * kCellH;
        for (int y = 0; y < kCellH; ++y)
            for (int x = 0; x < kCellW; ++x)
                if (alpha(x0 + x, y0 + y)) out.emplace_back(x, y);
        return out;
    }

    std::vector<char> file_;
    TG_TextureData* tex_ = nullptr;
};

TEST_F(FontTexture, DecodesToOneBgraImageOf576By64)
{
    EXPECT_EQ(tex_->w, 576u);
    EXPECT_EQ(tex_->h, 64u);
    EXPECT_EQ(tex_->d, 1u);
    EXPECT_EQ(tex_->arrays, 1u);
    EXPECT_EQ(tex_->mips, 1u);
    EXPECT_EQ(tex_->type, TG_IMAGE_2D);
    EXPECT_EQ(tex_->format, TG_B8G8R8A8_UNORM);
    EXPECT_GE(tex_->data[0].row_pitch, 576u * 4);
}

TEST_F(FontTexture, EveryTexelIsWhiteWithCoverageInAlpha)
{
    // White everywhere, so filtering into the background only fades a glyph.
    int partial = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 576; ++x) {
            const uint8_t* t = texel(x, y);
            ASSERT_EQ(t[0], 255) << x << "," << y;
            ASSERT_EQ(t[1], 255) << x << "," << y;
            ASSERT_EQ(t[2], 255) << x << "," << y;
            if (t[3] != 0 && t[3] != 255) ++partial;
        }
    EXPECT_EQ(partial, 0) << "a bitmap font has full or no coverage";
}

TEST_F(FontTexture, PrintableCodesHaveGlyphsAndControlCodesAreEmpty)
{
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        const bool control = c < 32 || (c >= 127 && c < 160);
        const bool blank = c == ' ' || c == 0xa0;  // space and no-break space
        if (control || blank) {
            EXPECT_TRUE(lit(c).empty());
        } else {
            EXPECT_FALSE(lit(c).empty());
        }
    }
    // Distinct characters look distinct.
    EXPECT_NE(lit('A'), lit('B'));
    EXPECT_NE(lit('l'), lit('1'));
    EXPECT_NE(lit('O'), lit('0'));
    EXPECT_NE(lit('e'), lit(0xe9));  // e and e-acute
}

TEST_F(FontTexture, GlyphsStandUprightInTheirCells)
{
    // Row 0 of the image is the top: '_' sits low in its cell, '^' and '`' high.
    for (const auto& [x, y] : lit('_')) EXPECT_GE(y, kCellH / 2);
    for (const auto& [x, y] : lit('^')) EXPECT_LT(y, kCellH / 2);
    for (const auto& [x, y] : lit('`')) EXPECT_LT(y, kCellH / 2);

    // Not mirrored: the stem of 'L' is left of the stem of 'J', and the
    // foot of 'L' is at the bottom.
    auto column_counts = [&](int c) {
        std::vector<int> n(kCellW, 0);
        for (const auto& [x, y] : lit(c)) ++n[x];
        return n;
    };
    auto tallest = [](const std::vector<int>& n) {
        int best = 0;
        for (int x = 1; x < kCellW; ++x)
            if (n[x] > n[best]) best = x;
        return best;
    };
    EXPECT_LT(tallest(column_counts('L')), tallest(column_counts('J')));
    int foot_row = 0;
    for (const auto& [x, y] : lit('L')) foot_row = std::max(foot_row, y);
    int foot = 0;
    for (const auto& [x, y] : lit('L')) foot += y == foot_row;
    EXPECT_GE(foot, 4) << "the foot of L is a horizontal bar";
}

}  // namespace
