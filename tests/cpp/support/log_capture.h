#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "utils/logger.h"

namespace telv::testing {

// Routes the module logger into a string for the lifetime of the object, one line per record
// as "level|function|message", and puts the previous configuration back afterwards.
class LogCapture {
public:
    LogCapture() : previous_(utils::log::module_logger.snapshot()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        auto logger = std::make_shared<spdlog::logger>("kelvora", sink);
        logger->set_pattern("%l|%!|%v");
        logger->set_level(spdlog::level::info);
        utils::log::module_logger.replace(std::move(logger));
    }
    ~LogCapture() { utils::log::module_logger.replace(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return stream_.str(); }
    bool contains(const std::string& piece) const {
        return text().find(piece) != std::string::npos;
    }
    void clear() { stream_.str(""); }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace telv::testing
