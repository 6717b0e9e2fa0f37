// Whole detection runs on the sample image tiled to 2048 x 2048 (one piece) and
// 8192 x 8192 (tiles), at 1, 2, 4 and all threads: Mpx/s, peak memory and the
// speed-up over one thread; the classical OpenCV pipeline on the same images as
// the peer; and where a tile's time goes, step by step, for a 20x and a 40x
// parameter set with every step and the 20x set of the whole runs from Python.
//
// Every measurement runs in a child process of its own, so that its peak
// resident memory is its own and no thread pool outlives it.
//
//   build/cpp/bench/detection_bench [path/to/ihc.png]
//   build/cpp/bench/detection_bench --steps [path]     only where a tile's time goes
//   build/cpp/bench/detection_bench --least N [path]   least of N one-thread tile runs
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "parallel_watershed_cell_detection_steps_detail.h"
#include "segmentation/parallel_watershed_cell_detection.h"
#include "support/detection_params.h"
#include "support/png_image.h"
#include "utils/logger.h"

#ifdef KELVORA_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace {

namespace pwcd = telv::segmentation::parallel_watershed_cell_detection;
namespace ct = telv::segmentation::color_transform;
using telv::core::mat::ImageMat;
using telv::segmentation::watershed_cell_detection::WatershedRunningParams;
using Clock = std::chrono::steady_clock;

// The parameter sets whose steps are timed.
struct ParamSet {
    const char* name;
    WatershedRunningParams params;
};

std::vector<ParamSet> step_param_sets() {
    return {{"20x", telv::testing::every_step_params(0.5)},
            {"40x", telv::testing::every_step_params(0.25)},
            {"20x, nuclei only, background by rank filter", telv::testing::whole_run_params(0.5)}};
}

struct Measure {
    double seconds = 0.0;
    double peak_mib = 0.0;
    std::size_t nuclei = 0;
    double steps[pwcd::kPipelineStepCount] = {};
};

// Runs `fn` (which fills a Measure) in a child process and returns what it
// measured, with the child's peak resident memory.
template <typename Fn>
Measure in_child(Fn fn) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Measure m = fn();
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        m.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
        const ssize_t written = write(fds[1], &m, sizeof m);
        _exit(written == static_cast<ssize_t>(sizeof m) ? 0 : 1);
    }
    close(fds[1]);
    Measure m;
    if (read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = {};
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return m;
}

// The sample tiled (mirrored, so that tile borders are seamless) to size x size
// RGB pixels.
std::vector<std::uint8_t> tiled_sample(const telv::testing::RgbImage& s, int size) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 3);
    for (int y = 0; y < size; ++y) {
        const int ty = (y / s.height) % 2 ? s.height - 1 - y % s.height : y % s.height;
        for (int x = 0; x < size; ++x) {
            const int tx = (x / s.width) % 2 ? s.width - 1 - x % s.width : x % s.width;
            std::memcpy(&out[(static_cast<std::size_t>(y) * size + x) * 3],
                        &s.pixels[(static_cast<std::size_t>(ty) * s.width + tx) * 3], 3);
        }
    }
    return out;
}

// One run of the runner over the size x size RGB image.
void detect(pwcd::ParallelWatershedCellRunner& runner, std::vector<std::uint8_t>& rgb, int size,
            std::size_t threads, const WatershedRunningParams& params) {
    ImageMat<std::uint8_t> image(size, size, 3, rgb.data(), telv::core::mat::LayoutRight, false);
    runner.run(image, true, ct::ColorImageType::BrightfieldHAndDAB, ct::ImageColorSpaceType::RGB,
               ct::StainChoiceType::ImageHematoxylin, false, 0, params, 1.0, 25, threads);
}

// The mean time of `repeats` runs after one that warms the buffers up; with `steps`, the steps
// of the last run.
Measure run_kelvora(std::vector<std::uint8_t>& rgb, int size, std::size_t threads,
                    const WatershedRunningParams& params, int repeats, bool steps) {
    pwcd::ParallelWatershedCellRunner runner;
    pwcd::PipelineStepClock clock;
    Measure m;
    for (int r = 0; r <= repeats; ++r) {  // run 0 warms the buffers up
        if (steps && r == repeats) pwcd::pipeline_step_clock().store(&clock);
        const auto t0 = Clock::now();
        detect(runner, rgb, size, threads, params);
        const std::chrono::duration<double> d = Clock::now() - t0;
        if (r > 0) m.seconds += d.count() / repeats;
    }
    pwcd::pipeline_step_clock().store(nullptr);
    for (std::size_t s = 0; s < pwcd::kPipelineStepCount; ++s)
        m.steps[s] = clock.seconds(static_cast<pwcd::PipelineStep>(s));
    m.nuclei = runner.compute_valid_nuclei_size();
    return m;
}

// The least time of `repeats` one-thread runs after a warm-up, and the least time of every step
// among them: on a machine busy with other work the minimum is the figure that repeats.
Measure least_of_runs(std::vector<std::uint8_t>& rgb, int size,
                      const WatershedRunningParams& params, int repeats) {
    pwcd::ParallelWatershedCellRunner runner;
    Measure m;
    m.seconds = 1e30;
    std::fill(std::begin(m.steps), std::end(m.steps), 1e30);
    for (int r = 0; r <= repeats; ++r) {
        pwcd::PipelineStepClock clock;
        if (r > 0) pwcd::pipeline_step_clock().store(&clock);
        const auto t0 = Clock::now();
        detect(runner, rgb, size, 1, params);
        const std::chrono::duration<double> d = Clock::now() - t0;
        pwcd::pipeline_step_clock().store(nullptr);
        if (r == 0) continue;
        m.seconds = std::min(m.seconds, d.count());
        for (std::size_t s = 0; s < pwcd::kPipelineStepCount; ++s)
            m.steps[s] = std::min(m.steps[s], clock.seconds(static_cast<pwcd::PipelineStep>(s)));
    }
    m.nuclei = runner.compute_valid_nuclei_size();
    return m;
}

#ifdef KELVORA_HAVE_OPENCV
// The pipeline a user would write with OpenCV: haematoxylin optical density by
// colour deconvolution, a Gaussian blur, Otsu's threshold, the distance
// transform, its maxima as markers, cv::watershed and the contours of the
// regions.
Measure run_opencv(std::vector<std::uint8_t>& rgb, int size, int repeats) {
    cv::setNumThreads(1);
    const cv::Mat image(size, size, CV_8UC3, rgb.data());
    Measure m;
    for (int r = 0; r <= repeats; ++r) {
        const auto t0 = Clock::now();
        cv::Mat od;
        image.convertTo(od, CV_32FC3, 1.0 / 255.0, 1.0 / 255.0);
        cv::log(od, od);
        od = -od;
        // Haematoxylin row of the inverse of the H-DAB stain matrix.
        const cv::Matx13f h(1.88f, -0.07f, -0.60f);
        cv::Mat hema;
        cv::transform(od, hema, h);
        cv::GaussianBlur(hema, hema, cv::Size(0, 0), 1.5);
        cv::Mat h8, fg;
        hema.convertTo(h8, CV_8U, 255.0);
        cv::threshold(h8, fg, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
        cv::Mat dist, dil, peaks, markers;
        cv::distanceTransform(fg, dist, cv::DIST_L2, 5);
        cv::dilate(dist, dil, cv::Mat(), cv::Point(-1, -1), 2);
        cv::compare(dist, dil, peaks, cv::CMP_GE);
        peaks &= (dist > 1.0);
        const int count = cv::connectedComponents(peaks, markers, 8, CV_32S);
        cv::Mat bg;
        cv::dilate(fg, bg, cv::Mat(), cv::Point(-1, -1), 3);
        markers.setTo(count + 1, bg == 0);
        cv::watershed(image, markers);
        cv::Mat regions = (markers > 0) & (markers <= count);
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(regions, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        const std::chrono::duration<double> d = Clock::now() - t0;
        if (r > 0) m.seconds += d.count() / repeats;
        m.nuclei = contours.size();
    }
    return m;
}
#endif

double mpx_per_s(int size, double seconds) {
    return seconds > 0 ? static_cast<double>(size) * size / seconds / 1e6 : 0.0;
}

const char* const kStepNames[pwcd::kPipelineStepCount] = {"median",
                                                          "background",
                                                          "blur and Laplacian",
                                                          "regional maxima",
                                                          "labelling",
                                                          "watershed",
                                                          "outlines and region tests",
                                                          "merge and refine",
                                                          "distance map and maxima",
                                                          "cell expansion",
                                                          "polygon extraction",
                                                          "overlap resolution"};

// The tile's steps (all but the overlap resolution) with their shares.
void print_steps(const Measure& m) {
    const std::size_t tile_steps = static_cast<std::size_t>(pwcd::PipelineStep::OverlapResolution);
    double total = 0.0;
    for (std::size_t s = 0; s < tile_steps; ++s) total += m.steps[s];
    for (std::size_t s = 0; s < tile_steps; ++s)
        std::printf("  %-28s %9.3f s %6.1f %%\n", kStepNames[s], m.steps[s],
                    total > 0 ? 100.0 * m.steps[s] / total : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    // --steps: only the per-step breakdown. --least N: the least of N one-thread runs of a
    // 2048 x 2048 piece, whole and per step, in this process (for profilers too).
    const bool steps_only = argc > 1 && std::strcmp(argv[1], "--steps") == 0;
    int least_repeats = 0;
    if (argc > 2 && std::strcmp(argv[1], "--least") == 0) {
        least_repeats = std::max(1, std::atoi(argv[2]));
        argc -= 2;
        argv += 2;
    }
    if (steps_only) {
        --argc;
        ++argv;
    }
    const std::string path = argc > 1 ? argv[1] : KELVORA_SAMPLE_IMAGE;
    const auto sample = telv::testing::read_png_rgb(path);
    if (sample.pixels.empty()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    // Records would dominate the timing.
    telv::utils::log::set_logger(false, false, "", 0);
    const std::size_t all = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    std::vector<std::size_t> thread_counts = {1, 2, 4};
    if (all > 4) thread_counts.push_back(all);

    if (least_repeats > 0) {
        for (const ParamSet& set : step_param_sets()) {
            auto tile = tiled_sample(sample, 2048);
            const Measure m = least_of_runs(tile, 2048, set.params, least_repeats);
            std::printf(
                "least of %d runs of a 2048x2048 piece, %s parameters: %.3f s, %zu nuclei\n",
                least_repeats, set.name, m.seconds, m.nuclei);
            print_steps(m);
        }
        return 0;
    }

    if (!steps_only) {
        std::printf(
            "whole runs, 20x parameters (0.5 um pixels); peak = resident "
            "memory of the run\n");
        std::printf("%-22s %8s %10s %10s %10s %9s\n", "image", "threads", "seconds", "Mpx/s",
                    "peak MiB", "speed-up");
        for (const int size : {2048, 8192}) {
            auto rgb = tiled_sample(sample, size);
            double one = 0.0;
            for (const std::size_t t : thread_counts) {
                const Measure m = in_child([&] {
                    return run_kelvora(rgb, size, t, telv::testing::every_step_params(0.5),
                                       size > 4096 ? 1 : 3, false);
                });
                if (t == 1) one = m.seconds;
                std::printf("%-22s %8zu %10.3f %10.2f %10.1f %8.2fx  (%zu nuclei)\n",
                            size > 4096 ? "8192x8192 tiled" : "2048x2048 one piece", t, m.seconds,
                            mpx_per_s(size, m.seconds), m.peak_mib,
                            m.seconds > 0 ? one / m.seconds : 0.0, m.nuclei);
            }
#ifdef KELVORA_HAVE_OPENCV
            const Measure cv_m =
                in_child([&] { return run_opencv(rgb, size, size > 4096 ? 1 : 3); });
            std::printf("%-22s %8d %10.3f %10.2f %10.1f %9s  (%zu contours)\n",
                        size > 4096 ? "  OpenCV peer 8192" : "  OpenCV peer 2048", 1, cv_m.seconds,
                        mpx_per_s(size, cv_m.seconds), cv_m.peak_mib, "", cv_m.nuclei);
#endif
        }
    }

    const std::size_t overlap_step =
        static_cast<std::size_t>(pwcd::PipelineStep::OverlapResolution);
    for (const ParamSet& set : step_param_sets()) {
        // A tile's steps from a run of one 2048 x 2048 piece; the overlap resolution, which only
        // tiled runs have, from an 8192 x 8192 run on every thread.
        auto tile = tiled_sample(sample, 2048);
        const Measure m = in_child([&] { return run_kelvora(tile, 2048, 1, set.params, 1, true); });
        auto whole = tiled_sample(sample, 8192);
        const Measure w =
            in_child([&] { return run_kelvora(whole, 8192, all, set.params, 1, true); });
        std::printf(
            "\nwhere the time of a 2048x2048 tile goes, %s parameters: %.3f s, %zu nuclei\n",
            set.name, m.seconds, m.nuclei);
        print_steps(m);
        std::printf("  %-28s %9.3f s in an 8192x8192 run of %.3f s on %zu threads\n",
                    kStepNames[overlap_step], w.steps[overlap_step], w.seconds, all);
    }
    return 0;
}
