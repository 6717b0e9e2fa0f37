#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <spdlog/logger.h>

#include "utils/log_site.h"

namespace telv::utils::log {

// The module's one logger. It lives from library load until the very end of the process (its
// state is never destroyed, so a record written during exit never meets a dead logger) and can
// be reconfigured at any time by set_logger. A writer takes a snapshot of the configuration in
// force, so a record goes wholly through the old or wholly through the new one, and the old
// sinks stay alive until the last record that uses them is written.
class ModuleLogger {
public:
    constexpr ModuleLogger() noexcept = default;

    template <typename... Args>
    void log(spdlog::source_loc loc, spdlog::level::level_enum level,
             fmt::format_string<Args...> format, Args&&... args) const {
        if (level < current_level()) return;  // below the level: not formatted
        snapshot()->log(loc, level, format, std::forward<Args>(args)...);
    }
    // The record names the site's function as __func__ would, without template arguments.
    template <typename... Args>
    void log(const LogSite& site, spdlog::level::level_enum level,
             fmt::format_string<Args...> format, Args&&... args) const {
        if (level < current_level()) return;
        char function[kMaxFunctionName];
        log(source_of(site, function), level, format, std::forward<Args>(args)...);
    }

    // The configuration in force now.
    std::shared_ptr<spdlog::logger> snapshot() const;
    // Makes `logger` the configuration every later record goes through.
    void replace(std::shared_ptr<spdlog::logger> logger) const;
    void flush() const;

private:
    static constexpr std::size_t kMaxFunctionName = 128;
    // The site as spdlog takes it, its function name copied into `function` up to the first '<'.
    static spdlog::source_loc source_of(const LogSite& site,
                                        char (&function)[kMaxFunctionName]) noexcept;
    spdlog::level::level_enum current_level() const noexcept;
};

// Constant-initialised and trivially destructible: usable from any static initialiser or
// destructor of the process.
inline constexpr ModuleLogger module_logger{};

// The logger name and record pattern shared by the load-time logger and set_logger.
inline constexpr const char* kLoggerName = "kelvora";
inline constexpr const char* kLogPattern =
    "[%Y-%m-%d %H:%M:%S] [%^%l%$] [%n] (>_<) *\\(^_^)/* [%s:%#] %v";

// Replaces the module logger by one writing to the terminal, to a daily file named after
// `log_file` (keeping at most `max_keep_days` files, 0 keeps all), to both or to nothing.
// Returns false, keeping the current logger, when the directory of `log_file` does not exist.
// A file that cannot be opened throws the logging library's exception; the current logger is
// kept then too.
bool set_logger(bool output_2_terminal, bool output_2_file, const std::string& log_file,
                int max_keep_days);

// Writes out whatever the module logger's sinks still buffer.
void flush_logger();

}  // namespace telv::utils::log

// A record of the enclosing function. TELV_LOG_FOR names the function explicitly, and
// TELV_LOG_AT_SITE writes the record as if from a LogSite (a shared helper's caller).
#define TELV_LOG_FOR(function, level, ...)                                                         \
    ::telv::utils::log::module_logger.log(::spdlog::source_loc{__FILE__, __LINE__, function},      \
                                          level, __VA_ARGS__)
#define TELV_LOG_AT_SITE(site, level, ...)                                                         \
    ::telv::utils::log::module_logger.log(site, level, __VA_ARGS__)
#define TELV_LOG_AT(level, ...) TELV_LOG_FOR(static_cast<const char*>(__func__), level, __VA_ARGS__)
#define TELV_LOG_INFO(...) TELV_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define TELV_LOG_WARN(...) TELV_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define TELV_LOG_ERROR(...) TELV_LOG_AT(::spdlog::level::err, __VA_ARGS__)
