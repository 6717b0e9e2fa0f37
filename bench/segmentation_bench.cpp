// The segmentation steps of one 2048 x 2048 tile, single-threaded, on examples/data/ihc.png
// repeated 4 x 4 (a synthetic stain pattern without OpenCV to read it), side by side with the
// nearest peer doing the same work:
//   BM_Preprocess         image_preprocess, H-DAB haematoxylin   cv::LUT (optical densities),
//                                                                then cv::transform (one column
//                                                                of the inverse matrix)
//   BM_BackgroundRank     estimate_background r 20, rank filters cv::erode + cv::dilate, 41 x 41
//                                                                elliptical element
//   BM_BackgroundRecon    estimate_background r 20, by recon.    cv::erode + a queue-only
//                                                                reconstruction (hand-written)
//   BM_RegionalMaxima     extract_regional_maxima on the LoG     the same marker, queue-only
//                                                                reconstruction, difference
//   BM_Watershed          watershed_transform, 4-connected, on   cv::watershed on the RGB tile
//                         the LoG from its maxima (threshold 0   with the same seeds
//                         as the pipeline, and -FLT_MAX: every
//                         pixel flooded, as cv::watershed does)
//   BM_CellWatershed      the cell flood: minus the distance map
//                         of the nuclei, from the nuclei, up to
//                         10 pixels
// The LoG plane is the pipeline's: haematoxylin plane, Gaussian sigma 2, 3 x 3 Laplacian.

#include <benchmark/benchmark.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "image_proc/convolution.h"
#include "image_proc/distance_map.h"
#include "image_proc/guassian_blur.h"
#include "segmentation/estimate_background.h"
#include "segmentation/morphological_transform.h"
#include "segmentation/stain.h"
#include "segmentation/watershed.h"
#include "segmentation/watershed_cell_detection_utils.h"

#ifdef KELVORA_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace telv::bench;
namespace ct = telv::segmentation::color_transform;
namespace seg = telv::segmentation;
namespace wcd = telv::segmentation::watershed_cell_detection;

// Used by both implementations; disc_element turns it into a 41 x 41 element.
constexpr double kBackgroundRadius = 20.0;
// Four-neighbour Laplacian whose weights sum to zero, so flat areas give 0 and a pixel above its
// neighbours gives a positive value.
constexpr float kLaplacian[9] = {0, -1, 0, -1, 4, -1, 0, -1, 0};

// ---------------------------------------------------------------------------------------------
// Inputs, made once.

// RGB bytes of the tile.
std::vector<std::uint8_t> load_rgb_tile() {
    // Interleaved R, G, B bytes, row-major, 2048 * 2048 * 3 in all.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kTileSide) * kTileSide * 3);
#ifdef KELVORA_HAVE_OPENCV
    const cv::Mat bgr = cv::imread(KELVORA_SAMPLE_IMAGE, cv::IMREAD_COLOR);
    if (!bgr.empty()) {
        cv::Mat tiled;
        // Ceiling division makes the repeat cover at least the tile; a 600-row image repeats 4
        // times to 2400 rows and is then cropped to 2048.
        cv::repeat(bgr, (kTileSide + bgr.rows - 1) / bgr.rows,
                   (kTileSide + bgr.cols - 1) / bgr.cols, tiled);
        cv::Mat rgb_mat;
        // image_preprocess is told the input is RGB, so OpenCV's BGR order is swapped here.
        cv::cvtColor(tiled(cv::Rect(0, 0, kTileSide, kTileSide)), rgb_mat, cv::COLOR_BGR2RGB);
        for (int y = 0; y < kTileSide; ++y) {
            // Copying row by row through ptr(y) keeps the copy independent of rgb_mat's row step.
            std::memcpy(rgb.data() + static_cast<std::size_t>(y) * kTileSide * 3, rgb_mat.ptr(y),
                        static_cast<std::size_t>(kTileSide) * 3);
        }
        return rgb;
    }
#endif
    // Dark blue-purple nuclei of radius 6 on a pink background, every 23 pixels.
    for (int y = 0; y < kTileSide; ++y) {
        for (int x = 0; x < kTileSide; ++x) {
            // The offsets run from -11 to 11 around each cell's centre, and "< 36" keeps a radius
            // under 6, so nuclei 23 pixels apart never touch.
            const int dx = x % 23 - 11, dy = y % 23 - 11;
            const bool nucleus = dx * dx + dy * dy < 36;
            std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * kTileSide + x) * 3;
            p[0] = nucleus ? 90 : 230;
            p[1] = nucleus ? 60 : 190;
            p[2] = nucleus ? 150 : 210;
        }
    }
    return rgb;
}

// 4-connected components of the positive pixels, numbered from 1 in raster order.
void label_positive(const ImageMat<float>& plane, ImageMat<std::int32_t>& labels) {
    // Zeroed by hand, 4 bytes per int32 label, because zero marks an unvisited pixel.
    labels.resize(plane.height, plane.width, 1, true);
    std::memset(labels.data, 0, static_cast<std::size_t>(labels.element_count()) * 4);
    std::vector<std::int32_t> stack;
    std::int32_t next = 0;
    const int w = plane.width;
    for (std::int32_t start = 0; start < plane.height * w; ++start) {
        // The negated test also treats NaN as background.
        if (!(plane.data[start] > 0.0f) || labels.data[start] != 0) continue;
        // A pixel is labelled when it is pushed rather than when it is popped, so each pixel
        // enters the stack at most once.
        labels.data[start] = ++next;
        stack.push_back(start);
        while (!stack.empty()) {
            const std::int32_t p = stack.back();
            stack.pop_back();
            const int x = p % w, y = p / w;
            // -1 marks a neighbour that lies outside the image.
            const std::int32_t nbs[4] = {x > 0 ? p - 1 : -1, x < w - 1 ? p + 1 : -1,
                                         y > 0 ? p - w : -1, y < plane.height - 1 ? p + w : -1};
            for (const std::int32_t q : nbs) {
                if (q >= 0 && plane.data[q] > 0.0f && labels.data[q] == 0) {
                    labels.data[q] = next;
                    stack.push_back(q);
                }
            }
        }
    }
}

struct Tile {
    // Declared first, so the bytes exist before rgb is built on top of them.
    std::vector<std::uint8_t> rgb_bytes = load_rgb_tile();
    // Views the storage of rgb_bytes, which the OpenCV benchmarks also wrap directly.
    ImageMat<std::uint8_t> rgb{kTileSide, kTileSide, 3, rgb_bytes.data(), LayoutRight, false};
    ImageMat<float> plane;  // haematoxylin
    ImageMat<float> log;    // Laplacian of Gaussian of the plane
    ImageMat<float> maxima;
    ImageMat<std::int32_t> seeds;
    // The cell flood's input: minus the distance to the nearest nucleus pixel, the nuclei
    // being the regions of the watershed at threshold 0, which are its seeds.
    ImageMat<float> cell_distance;
    ImageMat<std::int32_t> cell_seeds;
    // Scratch buffer of one int32 per pixel for extract_regional_maxima.
    std::vector<std::int32_t> queue = std::vector<std::int32_t>(std::size_t{kTileSide} * kTileSide);

    // Builds everything in order: haematoxylin, blur with sigma 2, Laplacian, maxima, seeds,
    // watershed nuclei, then the negated distance; an early return leaves the later planes empty.
    Tile() {
        bool ok = preprocess(plane) == Status::ErrorCode::Ok;
        ImageMat<float> blurred;
        ok = ok && telv::image_proc::guassian_blur_2d(plane, blurred, 2.0) == Status::ErrorCode::Ok;
        ok = ok && telv::image_proc::convolution_2d(blurred, log, kLaplacian, 3, 3) ==
                       Status::ErrorCode::Ok;
        if (!ok) return;
        seg::extract_regional_maxima(log, maxima, queue.data(), 0.001f);
        label_positive(maxima, seeds);
        // watershed_transform grows the labels in place, so it works on a copy and seeds keep only
        // the maxima.
        cell_seeds.copy_from(seeds);
        if (seg::watershed_transform(log, cell_seeds, false, nullptr, 0.0f) !=
            Status::ErrorCode::Ok) {
            return;
        }
        ImageMat<std::uint8_t> nuclei(kTileSide, kTileSide, 1, LayoutRight);
        for (std::ptrdiff_t i = 0; i < nuclei.element_count(); ++i)
            nuclei.data[i] = cell_seeds.data[i] != 0 ? 255 : 0;
        (void)telv::image_proc::distance_transform(nuclei, cell_distance, false, 255);
        // Negating turns 10 pixels away into -10, which is where BM_CellWatershed's threshold
        // stops the flood.
        for (std::ptrdiff_t i = 0; i < cell_distance.element_count(); ++i)
            cell_distance.data[i] = -cell_distance.data[i];
    }

    // Const, so the timed benchmark can call it on the shared tile.
    Status::ErrorCode preprocess(ImageMat<float>& out) const {
        return wcd::image_preprocess(rgb, out, true, ct::ImageColorSpaceType::RGB,
                                     ct::ColorImageType::BrightfieldHAndDAB,
                                     ct::StainChoiceType::ImageHematoxylin, false, 0);
    }
};

const Tile& tile() {
    // Built on the first call, with thread-safe static initialisation, and shared by every
    // benchmark.
    static const Tile t;
    return t;
}

void report(benchmark::State& state) { set_pixels_processed(state, kTileSide, kTileSide); }

void copy_plane(const ImageMat<float>& from, ImageMat<float>& to) {
    // Single-channel only; memcpy moves 4 bytes per float.
    to.resize(from.height, from.width, 1, false);
    std::memcpy(to.data, from.data, static_cast<std::size_t>(from.element_count()) * 4);
}

// ---------------------------------------------------------------------------------------------
// kelvora

void BM_Preprocess_kelvora(benchmark::State& state) {
    ImageMat<float> out(kTileSide, kTileSide, 1, LayoutRight);
    for (auto _ : state) {
        // A failure is recorded but the loop keeps running.
        if (tile().preprocess(out) != Status::ErrorCode::Ok) state.SkipWithError("failed");
        benchmark::ClobberMemory();
    }
    report(state);
}

void background_kelvora(benchmark::State& state, bool by_reconstruction) {
    const Tile& t = tile();
    ImageMat<float> background;
    ImageMat<std::uint8_t> mask;
    std::vector<std::int32_t> queue(std::size_t{kTileSide} * kTileSide);
    for (auto _ : state) {
        // The plane is copied into background before every call, so each iteration starts from the
        // same contents rather than the previous result.
        copy_plane(t.plane, background);
        if (seg::estimate_background(t.plane, background, mask, by_reconstruction, queue.data(),
                                     kBackgroundRadius, 0.0) != Status::ErrorCode::Ok) {
            state.SkipWithError("failed");
        }
        benchmark::ClobberMemory();
    }
    report(state);
}
// false selects the rank-filter path and true the reconstruction path.
void BM_BackgroundRank_kelvora(benchmark::State& state) { background_kelvora(state, false); }
void BM_BackgroundRecon_kelvora(benchmark::State& state) { background_kelvora(state, true); }

void BM_RegionalMaxima_kelvora(benchmark::State& state) {
    const Tile& t = tile();
    ImageMat<float> out(kTileSide, kTileSide, 1, LayoutRight);
    std::vector<std::int32_t> queue(std::size_t{kTileSide} * kTileSide);
    for (auto _ : state) {
        seg::extract_regional_maxima(t.log, out, queue.data(), 0.001f);
        benchmark::ClobberMemory();
    }
    report(state);
}

void watershed_kelvora(benchmark::State& state, const ImageMat<float>& image,
                       const ImageMat<std::int32_t>& seeds, float threshold) {
    ImageMat<std::int32_t> labels(kTileSide, kTileSide, 1, LayoutRight);
    // A caller-owned visited buffer, unlike the nullptr used in Tile's constructor.
    std::vector<std::uint8_t> visited(std::size_t{kTileSide} * kTileSide);
    for (auto _ : state) {
        // The labels are reset to the seeds every iteration, because the flood overwrites them in
        // place.
        std::memcpy(labels.data, seeds.data, static_cast<std::size_t>(labels.element_count()) * 4);
        if (seg::watershed_transform(image, labels, false, visited.data(), threshold) !=
            Status::ErrorCode::Ok) {
            state.SkipWithError("failed");
        }
        benchmark::ClobberMemory();
    }
    report(state);
}
void BM_Watershed_kelvora_threshold0(benchmark::State& state) {
    watershed_kelvora(state, tile().log, tile().seeds, 0.0f);
}
void BM_Watershed_kelvora_all(benchmark::State& state) {
    // -FLT_MAX lets every pixel pass the threshold, so the whole tile is flooded, as cv::watershed
    // does.
    watershed_kelvora(state, tile().log, tile().seeds, -FLT_MAX);
}
// The cell flood of the pipeline at 20x: 10 pixels around every nucleus.
void BM_CellWatershed_kelvora(benchmark::State& state) {
    // A threshold of -10 on the negated distance stops the flood 10 pixels from the nuclei.
    watershed_kelvora(state, tile().cell_distance, tile().cell_seeds, -10.0f);
}

// ---------------------------------------------------------------------------------------------
// Hand-written peer: reconstruction by dilation through a FIFO queue alone, seeded with every
// pixel in raster order.

void queue_only_reconstruction(ImageMat<float>& marker, const ImageMat<float>& mask,
                               std::vector<std::int32_t>& fifo) {
    // Every pixel starts in the queue; popping one raises each 8-neighbour below both its value
    // and the mask to the smaller of the two and queues it, so a marker of 0 next to a popped 5
    // under a mask of 3 becomes 3.
    const int h = marker.height, w = marker.width;
    fifo.clear();
    for (std::int32_t p = 0; p < h * w; ++p) fifo.push_back(p);
    // Indexing by head rather than by iterator stays valid while push_back reallocates; the loop
    // ends because markers only rise and are capped by the mask.
    for (std::size_t head = 0; head < fifo.size(); ++head) {
        const std::int32_t p = fifo[head];
        const int x = p % w, y = p / w;
        const float v = marker.data[p];
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const int qx = x + dx, qy = y + dy;
                if ((dx == 0 && dy == 0) || qx < 0 || qx >= w || qy < 0 || qy >= h) continue;
                const std::int32_t q = qy * w + qx;
                if (marker.data[q] < v && marker.data[q] < mask.data[q]) {
                    marker.data[q] = v < mask.data[q] ? v : mask.data[q];
                    fifo.push_back(q);
                }
            }
        }
    }
}

// Builds the marker over the full tile, reconstructs it under the LoG, then takes the difference
// as the output.
void BM_RegionalMaxima_queue_only(benchmark::State& state) {
    const Tile& t = tile();
    ImageMat<float> marker;
    std::vector<std::int32_t> fifo;
    for (auto _ : state) {
        if (seg::make_regional_maxima_marker(t.log, marker, 0, 0, kTileSide, kTileSide, 0.001f) !=
            Status::ErrorCode::Ok) {
            state.SkipWithError("failed");
        }
        queue_only_reconstruction(marker, t.log, fifo);
        for (std::int64_t i = 0; i < marker.element_count(); ++i) {
            // LoG minus its reconstruction, the residue left at the maxima.
            marker.data[i] = t.log.data[i] - marker.data[i];
        }
        benchmark::ClobberMemory();
    }
    report(state);
}

// ---------------------------------------------------------------------------------------------
// OpenCV

#ifdef KELVORA_HAVE_OPENCV
cv::Mat as_cv(const ImageMat<float>& m) { return cv::Mat(m.height, m.width, CV_32F, m.data); }

void BM_Preprocess_opencv(benchmark::State& state) {
    const Tile& t = tile();
    const auto stains =
        seg::stain::make_default_stains(seg::stain::ColorDeconvolutionStainsType::HAndDAB);
    double od[256];
    // One density per byte value, shared by all three channels.
    seg::stain::build_optical_density_table(od, 255.0);
    cv::Mat lut(1, 256, CV_32FC3);
    for (int v = 0; v < 256; ++v) {
        lut.at<cv::Vec3f>(0, v) = cv::Vec3f(static_cast<float>(od[v]), static_cast<float>(od[v]),
                                            static_cast<float>(od[v]));
    }
    // Entries 0, 3 and 6 are the first column of the row-major 3 x 3 inverse; with this 1 x 3
    // matrix cv::transform gives one channel, R, G and B times these weights.
    const cv::Matx13f column(static_cast<float>(stains.matrix_inverse[0]),
                             static_cast<float>(stains.matrix_inverse[3]),
                             static_cast<float>(stains.matrix_inverse[6]));
    // The bytes are already in RGB order, matching the column's order.
    const cv::Mat rgb(kTileSide, kTileSide, CV_8UC3, const_cast<std::uint8_t*>(t.rgb_bytes.data()));
    cv::Mat densities, out;
    for (auto _ : state) {
        cv::LUT(rgb, lut, densities);
        cv::transform(densities, out, column);
        benchmark::ClobberMemory();
    }
    report(state);
}

cv::Mat disc_element(double radius) {
    // The radius is truncated, so 20 gives a 41 x 41 ellipse.
    const int r = static_cast<int>(radius);
    return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1));
}

void BM_BackgroundRank_opencv(benchmark::State& state) {
    const Tile& t = tile();
    const cv::Mat element = disc_element(kBackgroundRadius);
    cv::Mat eroded, background;
    for (auto _ : state) {
        cv::erode(as_cv(t.plane), eroded, element, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
        // Erosion followed by dilation is the opening, the rank-filter background.
        cv::dilate(eroded, background, element, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
        benchmark::ClobberMemory();
    }
    report(state);
}

void BM_BackgroundRecon_opencv_queue_only(benchmark::State& state) {
    const Tile& t = tile();
    const cv::Mat element = disc_element(kBackgroundRadius);
    ImageMat<float> marker(kTileSide, kTileSide, 1, LayoutRight);
    // Same size and type as the erode output, so erode writes straight into marker and needs no
    // copy before the reconstruction.
    cv::Mat eroded = as_cv(marker);
    std::vector<std::int32_t> fifo;
    for (auto _ : state) {
        cv::erode(as_cv(t.plane), eroded, element, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
        // The eroded plane is reconstructed under the original plane.
        queue_only_reconstruction(marker, t.plane, fifo);
        benchmark::ClobberMemory();
    }
    report(state);
}

void watershed_opencv(benchmark::State& state) {
    const Tile& t = tile();
    const cv::Mat rgb(kTileSide, kTileSide, CV_8UC3, const_cast<std::uint8_t*>(t.rgb_bytes.data()));
    // Views the int32 seeds of the tile, which are copied into markers every iteration because
    // cv::watershed overwrites them, boundaries included.
    const cv::Mat seeds(kTileSide, kTileSide, CV_32S, t.seeds.data);
    cv::Mat markers(kTileSide, kTileSide, CV_32S);
    for (auto _ : state) {
        seeds.copyTo(markers);
        // cv::watershed takes the 8-bit, 3-channel tile itself rather than the LoG, so its flood
        // follows colour instead.
        cv::watershed(rgb, markers);
        benchmark::ClobberMemory();
    }
    report(state);
}
void BM_Watershed_opencv(benchmark::State& state) { watershed_opencv(state); }
#endif

}  // namespace

BENCHMARK(BM_Preprocess_kelvora)->Unit(benchmark::kMillisecond);
#ifdef KELVORA_HAVE_OPENCV
BENCHMARK(BM_Preprocess_opencv)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_BackgroundRank_kelvora)->Unit(benchmark::kMillisecond);
#ifdef KELVORA_HAVE_OPENCV
BENCHMARK(BM_BackgroundRank_opencv)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_BackgroundRecon_kelvora)->Unit(benchmark::kMillisecond);
#ifdef KELVORA_HAVE_OPENCV
BENCHMARK(BM_BackgroundRecon_opencv_queue_only)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_RegionalMaxima_kelvora)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegionalMaxima_queue_only)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Watershed_kelvora_threshold0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Watershed_kelvora_all)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CellWatershed_kelvora)->Unit(benchmark::kMillisecond);
#ifdef KELVORA_HAVE_OPENCV
BENCHMARK(BM_Watershed_opencv)->Unit(benchmark::kMillisecond);
#endif

// No setup callback, so the tile is built inside the first benchmark that calls tile().
int main(int argc, char** argv) { return run_single_threaded(argc, argv); }
