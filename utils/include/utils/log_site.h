#pragma once

namespace telv::utils::log {

// Where a record is written from: source file, line and function. A shared helper that reports
// on behalf of its caller takes one as its last parameter, defaulted to LogSite::here(), so that
// its record names the caller's file, line and function instead of its own:
//
//   ErrorCode check_thing(int value, LogSite site = LogSite::here());
//
// The default argument is evaluated where the helper is called, so the site is the caller's.
struct LogSite {
    const char* file;
    int line;
    const char* function;

    static constexpr LogSite here(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                  const char* function = __builtin_FUNCTION()) noexcept {
        return {file, line, function};
    }
};

}  // namespace telv::utils::log
