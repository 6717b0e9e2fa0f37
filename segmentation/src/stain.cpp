/*
 * Stain vectors for colour deconvolution and the helpers built on them. Stain names are matched
 * without regard to ASCII case against short lists of accepted spellings, and those matches decide
 * whether a stain set counts as H&E or H-DAB. make_default_stains fills in two fixed vectors and
 * derives the third as their normalised cross product. It then inverts the 3x3 matrix those three
 * vectors form, so the order matters: stain1 and stain2, then the residual, then the inverse.
 * optical_density and its 256-entry table turn an 8-bit channel value into a non-negative optical
 * density.
 */
#include "segmentation/stain.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace telv::segmentation::stain {
namespace {

// The candidate name is lowered before the comparison but these entries are not, so every entry
// must be written in lower case. A name matches only when it equals a whole entry: "H" matches,
// "Hema" does not.
constexpr const char* kHematoxylinNames[] = {"haematoxylin", "hematoxylin", "haem", "h"};
constexpr const char* kEosinNames[] = {"eosin", "eos", "e"};
constexpr const char* kDabNames[] = {"dab", "d"};

// Lower-cases ASCII letters only: names are compared byte by byte, whatever the locale.
std::string lowered(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

template <std::size_t N>
bool is_one_of(const std::string& name, const char* const (&names)[N]) {
    const std::string low = lowered(name);
    return std::any_of(std::begin(names), std::end(names),
                       [&low](const char* entry) { return low == entry; });
}

StainVector named_stain(const char* name, double r, double g, double b) {
    StainVector s;
    s.r = r;
    s.g = g;
    s.b = b;
    s.name = name;
    return s;
}

// stain1 x stain2, scaled to unit length unless it is the zero vector.
StainVector residual_of(const StainVector& s1, const StainVector& s2) {
    StainVector s3;
    s3.name = "Residual";
    s3.is_residual = true;
    // Cross product of the two stains. For example, s1 = (1, 0, 0) and s2 = (0, 1, 0) give (0, 0,
    // 1), which already has length 1. Parallel stains give the zero vector, and the residual then
    // keeps the StainVector's default components.
    const double x = s1.g * s2.b - s1.b * s2.g;
    const double y = s1.b * s2.r - s1.r * s2.b;
    const double z = s1.r * s2.g - s1.g * s2.r;
    const double length = std::sqrt(x * x + y * y + z * z);
    if (length != 0.0) {
        s3.r = x / length;
        s3.g = y / length;
        s3.b = z / length;
    }
    return s3;
}

// The adjugate over the determinant; a singular matrix leaves the inverse at 0.
void invert_stain_matrix(ColorDeconvolutionStains& set) {
    const double r1 = set.stain1.r, g1 = set.stain1.g, b1 = set.stain1.b;
    const double r2 = set.stain2.r, g2 = set.stain2.g, b2 = set.stain2.b;
    const double r3 = set.stain3.r, g3 = set.stain3.g, b3 = set.stain3.b;
    const double det =
        r1 * (g2 * b3 - b2 * g3) - g1 * (r2 * b3 - b2 * r3) + b1 * (r2 * g3 - g2 * r3);
    if (det == 0.0) return;
    const double d = 1.0 / det;
    double* inv = set.matrix_inverse;
    // Row-major inverse of the matrix whose rows are stain1, stain2 and stain3. Each entry is a
    // cofactor of the transposed position divided by det, so inv[1] is -(g1 b3 - b1 g3) / det.
    inv[0] = (g2 * b3 - b2 * g3) * d;
    inv[1] = (b1 * g3 - g1 * b3) * d;
    inv[2] = (g1 * b2 - b1 * g2) * d;
    inv[3] = (b2 * r3 - r2 * b3) * d;
    inv[4] = (b3 * r1 - b1 * r3) * d;
    inv[5] = (b1 * r2 - b2 * r1) * d;
    inv[6] = (r2 * g3 - g2 * r3) * d;
    inv[7] = (r3 * g1 - g3 * r1) * d;
    inv[8] = (r1 * g2 - g1 * r2) * d;
}

}  // namespace

bool is_hematoxylin_name(const std::string& name) { return is_one_of(name, kHematoxylinNames); }

// Only the H&E test requires stain3 to be the computed residual; the H-DAB test ignores stain3.
bool ColorDeconvolutionStains::is_valid_he_stains() const {
    return stain3.is_residual && is_hematoxylin_name(stain1.name) &&
           is_one_of(stain2.name, kEosinNames);
}

bool ColorDeconvolutionStains::is_valid_hdab_stains() const {
    return is_hematoxylin_name(stain1.name) && is_one_of(stain2.name, kDabNames);
}

ColorDeconvolutionStains make_default_stains(ColorDeconvolutionStainsType kind) {
    ColorDeconvolutionStains set;
    switch (kind) {
        case ColorDeconvolutionStainsType::HAndE:
            set.name = "H&E default";
            set.stain2 = named_stain("Eosin", 0.2159, 0.8012, 0.5581);
            break;
        case ColorDeconvolutionStainsType::HAndDAB:
            set.name = "H-DAB default";
            set.stain2 = named_stain("DAB", 0.27, 0.57, 0.78);
            break;
        // A kind that is not handled returns the default-constructed set: no stains, no inverse,
        // and the max values as they are by default.
        default: return set;
    }
    set.stain1 = named_stain("Hematoxylin", 0.65, 0.7, 0.29);
    set.stain3 = residual_of(set.stain1, set.stain2);
    invert_stain_matrix(set);
    set.max_red = 255.0;
    set.max_green = 255.0;
    set.max_blue = 255.0;
    return set;
}

double optical_density(int value, double max_value) {
    // The value is clamped to at least 1 so that log10 never sees 0. With max 255, a value of 0
    // reads as 1 and gives log10(1/255) ≈ -2.41, so the density is 2.41; a value of 255 gives 0.
    // Values above max_value give a positive log, which is clamped to 0.
    const double v = std::log10(static_cast<double>(std::max(value, 1)) / max_value);
    return v < 0.0 ? -v : 0.0;
}

double* build_optical_density_table(double* table, double max_value) {
    // The caller's buffer must hold 256 doubles, one per 8-bit level; the same pointer is
    // returned.
    for (int i = 0; i < 256; ++i) table[i] = optical_density(i, max_value);
    return table;
}

}  // namespace telv::segmentation::stain
