#include "utils/logger.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace telv::utils::log {
namespace {

std::shared_ptr<spdlog::logger> make_logger(std::vector<spdlog::sink_ptr> sinks) {
    auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
    logger->set_pattern(kLogPattern, spdlog::pattern_time_type::local);
    logger->set_level(spdlog::level::info);
    return logger;
}

// Heap state that is never freed: the logger must outlive every static destructor and every
// thread still logging while the process exits.
struct LoggerState {
    LoggerState()
        : current(make_logger({std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
              spdlog::color_mode::automatic)})) {
        std::atexit([] { module_logger.flush(); });
    }

    mutable std::mutex module_logger_mutex;
    std::shared_ptr<spdlog::logger> current;
    std::atomic<int> level{spdlog::level::info};
};

LoggerState& state() {
    static LoggerState* const instance = new LoggerState();
    return *instance;
}

// Built while the library loads, so the first record of any operation finds it ready.
[[maybe_unused]] const bool kLoadedAtStartup = (state(), true);

}  // namespace

spdlog::source_loc ModuleLogger::source_of(const LogSite& site,
                                           char (&function)[kMaxFunctionName]) noexcept {
    std::size_t n = 0;
    for (const char* c = site.function; *c != '\0' && *c != '<' && n + 1 < kMaxFunctionName; ++c)
        function[n++] = *c;
    function[n] = '\0';
    return spdlog::source_loc{site.file, site.line, function};
}

std::shared_ptr<spdlog::logger> ModuleLogger::snapshot() const {
    LoggerState& s = state();
    std::lock_guard<std::mutex> lock(s.module_logger_mutex);
    return s.current;
}

void ModuleLogger::replace(std::shared_ptr<spdlog::logger> logger) const {
    LoggerState& s = state();
    const int level = logger->level();
    {
        std::lock_guard<std::mutex> lock(s.module_logger_mutex);
        s.current.swap(logger);
        s.level.store(level, std::memory_order_relaxed);
    }
    // The previous configuration (now in `logger`) is released outside the lock; its files
    // close when the last record still holding it has been written.
}

void ModuleLogger::flush() const { snapshot()->flush(); }

spdlog::level::level_enum ModuleLogger::current_level() const noexcept {
    return static_cast<spdlog::level::level_enum>(state().level.load(std::memory_order_relaxed));
}

bool set_logger(bool output_2_terminal, bool output_2_file, const std::string& log_file,
                int max_keep_days) {
    std::vector<spdlog::sink_ptr> sinks;
    if (output_2_terminal) {
        sinks.push_back(std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
            spdlog::color_mode::automatic));
    }
    if (output_2_file) {
        const std::filesystem::path parent = std::filesystem::path(log_file).parent_path();
        if (!parent.empty() &&
            std::filesystem::status(parent).type() == std::filesystem::file_type::not_found) {
            spdlog::default_logger_raw()->info(
                "log file {} is invalid,so nothing will be written to file...", log_file);
            return false;
        }
        // Rotates at local midnight; each opened file starts empty.
        sinks.push_back(std::make_shared<spdlog::sinks::daily_file_sink_mt>(
            log_file, 0, 0, true, static_cast<std::uint16_t>(max_keep_days)));
    }
    auto logger = make_logger(std::move(sinks));
    logger->flush_on(spdlog::level::info);
    module_logger.replace(std::move(logger));
    return true;
}

void flush_logger() { module_logger.flush(); }

}  // namespace telv::utils::log
