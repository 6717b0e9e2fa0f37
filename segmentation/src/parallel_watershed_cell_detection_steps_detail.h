#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace telv::segmentation::parallel_watershed_cell_detection {

// The steps of a detection run whose time a benchmark can ask for.
enum class PipelineStep : std::size_t {
    Median,
    Background,
    BlurAndLaplacian,
    RegionalMaxima,
    Labelling,
    Watershed,
    Outlines,  // region traces, the brightness and area tests
    MergeAndRefine,
    DistanceMapAndMaxima,
    CellExpansion,
    PolygonExtraction,
    OverlapResolution,
    Count,
};
inline constexpr std::size_t kPipelineStepCount = static_cast<std::size_t>(PipelineStep::Count);

// Nanoseconds spent per step, summed over every thread, while the clock is installed.
struct PipelineStepClock {
    std::array<std::atomic<std::int64_t>, kPipelineStepCount> nanoseconds{};

    double seconds(PipelineStep step) const {
        return static_cast<double>(nanoseconds[static_cast<std::size_t>(step)].load()) * 1e-9;
    }
};

// The installed clock: null (the default) measures nothing. A benchmark installs one between
// runs, never during one.
std::atomic<PipelineStepClock*>& pipeline_step_clock() noexcept;

// Adds the lifetime of the scope to `step` on the installed clock, when there is one.
class ScopedPipelineStep {
public:
    explicit ScopedPipelineStep(PipelineStep step) noexcept
        : clock_(pipeline_step_clock().load(std::memory_order_relaxed)), step_(step) {
        if (clock_ != nullptr) start_ = std::chrono::steady_clock::now();
    }
    ~ScopedPipelineStep() {
        if (clock_ == nullptr) return;
        const auto d = std::chrono::steady_clock::now() - start_;
        clock_->nanoseconds[static_cast<std::size_t>(step_)].fetch_add(
            std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
            std::memory_order_relaxed);
    }
    ScopedPipelineStep(const ScopedPipelineStep&) = delete;
    ScopedPipelineStep& operator=(const ScopedPipelineStep&) = delete;

private:
    PipelineStepClock* clock_;
    PipelineStep step_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace telv::segmentation::parallel_watershed_cell_detection
