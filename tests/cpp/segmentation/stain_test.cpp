// The default stain sets (their worked vectors and inverse matrices), the stain-name tests and
// the optical-density table.

#include "segmentation/stain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using telv::segmentation::stain::build_optical_density_table;
using telv::segmentation::stain::ColorDeconvolutionStains;
using telv::segmentation::stain::ColorDeconvolutionStainsType;
using telv::segmentation::stain::make_default_stains;
using telv::segmentation::stain::StainVector;

// Expected values for one default set: stain2's vector, the derived residual stain and the 3 x 3
// inverse. The inverse is stored so that entry 3k + j is row k, column j.
struct DefaultSet {
    ColorDeconvolutionStainsType kind;
    const char* name;
    const char* stain2;
    double s2[3];
    double residual[3];
    double inverse[9];
};

// Both sets share the same Hematoxylin stain1, which is checked inline rather than stored here.
const DefaultSet kDefaultSets[] = {
    {ColorDeconvolutionStainsType::HAndE,
     "H&E default",
     "Eosin",
     {0.2159, 0.8012, 0.5581},
     {0.315511, -0.598159, 0.736654},
     {1.841464, -1.373314, 0.315511, 0.033964, 0.771881, -0.598159, -0.761125, 1.214957, 0.736654}},
    {ColorDeconvolutionStainsType::HAndDAB,
     "H-DAB default",
     "DAB",
     {0.27, 0.57, 0.78},
     {0.633044, -0.712860, 0.301806},
     {1.210648, -0.695056, 0.633044, 0.685567, 0.020937, -0.712860, -0.920062, 1.507348, 0.301806}},
};

TEST(StainTest, DefaultSets) {
    for (const DefaultSet& d : kDefaultSets) {
        SCOPED_TRACE(d.name);
        const ColorDeconvolutionStains set = make_default_stains(d.kind);
        EXPECT_EQ(set.name, d.name);
        // stain1 and stain2 are taken as given, not scaled to unit length.
        EXPECT_EQ(set.stain1.name, "Hematoxylin");
        EXPECT_EQ(set.stain1.r, 0.65);
        EXPECT_EQ(set.stain1.g, 0.7);
        EXPECT_EQ(set.stain1.b, 0.29);
        EXPECT_EQ(set.stain2.name, d.stain2);
        EXPECT_EQ(set.stain2.r, d.s2[0]);
        EXPECT_EQ(set.stain2.g, d.s2[1]);
        EXPECT_EQ(set.stain2.b, d.s2[2]);
        EXPECT_FALSE(set.stain1.is_residual);
        EXPECT_FALSE(set.stain2.is_residual);
        EXPECT_EQ(set.stain3.name, "Residual");
        EXPECT_TRUE(set.stain3.is_residual);
        EXPECT_NEAR(set.stain3.r, d.residual[0], 1e-6);
        EXPECT_NEAR(set.stain3.g, d.residual[1], 1e-6);
        EXPECT_NEAR(set.stain3.b, d.residual[2], 1e-6);
        // The residual is derived from the other two stains and comes out at unit length to within
        // 1e-15.
        EXPECT_NEAR(std::sqrt(set.stain3.r * set.stain3.r + set.stain3.g * set.stain3.g +
                              set.stain3.b * set.stain3.b),
                    1.0, 1e-15);
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(set.matrix_inverse[i], d.inverse[i], 1e-6) << i;
        // The inverse inverts the matrix of the three stains.
        const StainVector* rows[3] = {&set.stain1, &set.stain2, &set.stain3};
        // Each stain, taken as row i, is multiplied by column j of the inverse. The product must
        // be the identity: 1 when i equals j, 0 otherwise.
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                const double sum = rows[i]->r * set.matrix_inverse[j] +
                                   rows[i]->g * set.matrix_inverse[3 + j] +
                                   rows[i]->b * set.matrix_inverse[6 + j];
                EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-12) << i << "," << j;
            }
        }
        // Both sets take 255 as the maximum of each channel.
        EXPECT_EQ(set.max_red, 255.0);
        EXPECT_EQ(set.max_green, 255.0);
        EXPECT_EQ(set.max_blue, 255.0);
    }
    // Each default set passes its own name test and fails the other.
    EXPECT_TRUE(make_default_stains(ColorDeconvolutionStainsType::HAndE).is_valid_he_stains());
    EXPECT_FALSE(make_default_stains(ColorDeconvolutionStainsType::HAndE).is_valid_hdab_stains());
    EXPECT_TRUE(make_default_stains(ColorDeconvolutionStainsType::HAndDAB).is_valid_hdab_stains());
    EXPECT_FALSE(make_default_stains(ColorDeconvolutionStainsType::HAndDAB).is_valid_he_stains());
}

TEST(StainTest, UnknownKindGivesAnEmptySetOfZeros) {
    // A kind outside the two shown gets a set with empty names and zero numbers.
    const ColorDeconvolutionStains set =
        make_default_stains(static_cast<ColorDeconvolutionStainsType>(7));
    EXPECT_TRUE(set.name.empty());
    EXPECT_TRUE(set.stain1.name.empty() && set.stain2.name.empty() && set.stain3.name.empty());
    EXPECT_EQ(set.stain3.r, 0.0);
    for (const double v : set.matrix_inverse) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(set.max_red, 0.0);
}

TEST(StainTest, NameTests) {
    struct Case {
        const char* stain1;
        const char* stain2;
        bool residual;
        bool he;
        bool hdab;
    };
    // Names match in full, ignoring case: HAEMATOXYLIN, H, EOS and DaB pass, while hx, Eosin2 and
    // a trailing blank fail. H&E also needs stain3 marked residual.
    const Case cases[] = {
        {"Hematoxylin", "Eosin", true, true, false},
        {"HAEMATOXYLIN", "EOS", true, true, false},
        {"H", "E", true, true, false},
        {"haem", "e", false, false, false},  // stain3 must be a residual for H&E
        {"h", "DaB", false, false, true},    // H-DAB does not look at stain3
        {"Hematoxylin", "D", true, false, true},
        {"Hematoxylin ", "Eosin", true, false, false},  // a trailing blank fails
        {"Hematoxylin", "Eosin2", true, false, false},
        {"hx", "dab", true, false, false},
        {"", "", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stain1) + " / " + c.stain2);
        // Only the names and the residual flag are set; the vectors play no part in the name
        // tests.
        ColorDeconvolutionStains set;
        set.stain1.name = c.stain1;
        set.stain2.name = c.stain2;
        set.stain3.is_residual = c.residual;
        EXPECT_EQ(set.is_valid_he_stains(), c.he);
        EXPECT_EQ(set.is_valid_hdab_stains(), c.hdab);
    }
}

TEST(StainTest, OpticalDensityTable) {
    double table[256];
    // The table is filled in place and the same pointer is returned.
    EXPECT_EQ(build_optical_density_table(table, 255.0), table);
    // Entry i holds -log10(i / max). Entry 0 is read as 1, so it equals log10(255), about 2.40654.
    EXPECT_NEAR(table[0], 2.406540, 1e-6);
    EXPECT_EQ(table[0], table[1]);  // 0 is read as 1
    EXPECT_EQ(table[0], std::log10(255.0));
    EXPECT_EQ(table[128], -std::log10(128.0 / 255.0));
    // The top value gives -log10(255 / 255) = 0.
    EXPECT_EQ(table[255], 0.0);

    build_optical_density_table(table, 200.0);
    EXPECT_EQ(table[199], -std::log10(199.0 / 200.0));
    // Values from the maximum up read as density 0.
    for (int i = 200; i < 256; ++i) EXPECT_EQ(table[i], 0.0) << i;

    // A maximum of zero, a negative maximum or NaN fills the whole table with zeros.
    for (const double max_value : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        build_optical_density_table(table, max_value);
        for (const double v : table) EXPECT_EQ(v, 0.0) << max_value;
    }
}

}  // namespace
