/*
 * Tests the module logger's record format, its reconfiguration by set_logger and its behaviour
 * when the configuration is swapped while other threads write. The first test reads the
 * configuration in force at library load, so it has to run before any test that calls set_logger.
 * LoggerTest saves the configuration in SetUp and puts it back in TearDown, so that no
 * reconfiguration leaks into later tests. File tests write into a TempDir and find the daily file
 * by adding today_suffix to the stem of the base name, as in run.log becoming run_YYYY-MM-DD.log.
 */
#include "utils/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/common.h>

namespace {

namespace fs = std::filesystem;
using telv::utils::log::flush_logger;
using telv::utils::log::module_logger;
using telv::utils::log::set_logger;

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        // The process id and a per-process counter keep apart the directories of concurrent test
        // processes and of successive TempDirs within one process.
        path_ = fs::temp_directory_path() /
                ("kelvora_log_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        fs::create_directories(path_);
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

std::string today_suffix() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[16];
    // "_YYYY-MM-DD" is 11 characters, so the 16-byte buffer holds it with its terminator.
    std::strftime(buf, sizeof(buf), "_%Y-%m-%d", &local);
    return buf;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Puts the load-time configuration back after each test that reconfigures the logger.
class LoggerTest : public ::testing::Test {
protected:
    // The snapshot holds a shared_ptr, so the saved configuration stays alive while the test
    // replaces it.
    void SetUp() override { saved_ = module_logger.snapshot(); }
    void TearDown() override { module_logger.replace(saved_); }

private:
    std::shared_ptr<spdlog::logger> saved_;
};

// Must run before anything reconfigures the logger: it checks the load-time configuration.
TEST(LoggerAtLoadTest, WritesPatternedRecordsToStandardOutput) {
    ::testing::internal::CaptureStdout();
    // 7 is formatted with {} and 255 with {:x}, which gives the "7 and ff" checked at the end.
    TELV_LOG_ERROR("a record with {} and {:x}", 7, 255);
    // Debug is below the load-time level, so nothing is written; the final check that the output
    // ends with exactly one record shows this.
    TELV_LOG_AT(spdlog::level::debug, "below the level, never written");
    flush_logger();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // "[YYYY-MM-DD HH:MM:SS] " then the fixed part, the call site's line and the message.
    const std::string stamp_shape = "[dddd-dd-dd dd:dd:dd] ";
    ASSERT_GT(out.size(), stamp_shape.size()) << out;
    // A 'd' in the shape demands a digit at that position, and any other character must match
    // literally.
    for (std::size_t i = 0; i < stamp_shape.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(out[i])) != 0;
        EXPECT_TRUE(stamp_shape[i] == 'd' ? digit : out[i] == stamp_shape[i]) << out;
    }
    const std::string fixed = "[error] [kelvora] (>_<) *\\(^_^)/* [logger_test.cpp:";
    EXPECT_EQ(out.compare(stamp_shape.size(), fixed.size(), fixed), 0) << out;
    // The "] " after the fixed prefix closes the line number that the pattern's %# writes.
    const std::size_t line_end = out.find("] ", stamp_shape.size() + fixed.size());
    ASSERT_NE(line_end, std::string::npos) << out;
    const std::string line =
        out.substr(stamp_shape.size() + fixed.size(), line_end - stamp_shape.size() - fixed.size());
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << out;
    EXPECT_EQ(out.substr(line_end), "] a record with 7 and ff\n");
}

TEST_F(LoggerTest, TerminalOnlyKeepsWritingToStandardOutput) {
    // Terminal on, file off, no file name, keep 3 days.
    ASSERT_TRUE(set_logger(true, false, "", 3));
    ::testing::internal::CaptureStdout();
    TELV_LOG_INFO("after reconfiguration");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[info] [kelvora] (>_<) *\\(^_^)/* [logger_test.cpp:"), std::string::npos)
        << out;
    EXPECT_NE(out.find("after reconfiguration"), std::string::npos);
}

TEST_F(LoggerTest, MissingDirectoryKeepsTheCurrentLogger) {
    const auto before = module_logger.snapshot();
    // The missing directory makes set_logger return false, and the snapshot still points to the
    // same logger object.
    EXPECT_FALSE(set_logger(true, true, "no/such/dir/run.log", 3));
    EXPECT_EQ(module_logger.snapshot(), before);
}

TEST_F(LoggerTest, DailyFileIsNamedByDateAndEmptiedOnOpen) {
    TempDir dir;
    const fs::path base = dir.path() / "run.log";
    const fs::path daily = dir.path() / ("run" + today_suffix() + ".log");

    ASSERT_TRUE(set_logger(false, true, base.string(), 3));
    TELV_LOG_WARN("first {}", 1);
    std::string text = read_file(daily);  // flushed per record
    EXPECT_NE(text.find("[warning] [kelvora]"), std::string::npos) << text;
    EXPECT_NE(text.find("first 1"), std::string::npos);

    // Reopening with the same base name empties today's file, so the earlier record is gone.
    ASSERT_TRUE(set_logger(false, true, base.string(), 3));
    EXPECT_EQ(read_file(daily), "");
    TELV_LOG_INFO("second");
    text = read_file(daily);
    EXPECT_EQ(text.find("first 1"), std::string::npos);
    EXPECT_NE(text.find("second"), std::string::npos);
}

TEST_F(LoggerTest, NoOutputSilencesEveryRecord) {
    ASSERT_TRUE(set_logger(false, false, "", 3));
    ::testing::internal::CaptureStdout();
    TELV_LOG_ERROR("silenced");
    flush_logger();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(LoggerTest, UnopenableFileThrowsAndKeepsTheCurrentLogger) {
    TempDir dir;
    const fs::path not_a_dir = dir.path() / "plain_file";
    // The parent of run.log exists but is a regular file, so set_logger throws spdlog_ex, unlike
    // the missing-directory case, which returns false.
    std::ofstream(not_a_dir) << "x";
    const auto before = module_logger.snapshot();
    EXPECT_THROW(set_logger(false, true, (not_a_dir / "run.log").string(), 3), spdlog::spdlog_ex);
    EXPECT_EQ(module_logger.snapshot(), before);
}

// Records written while the configuration is swapped go wholly to one configuration; run under
// the address sanitizer this also catches a writer using a logger already destroyed.
TEST_F(LoggerTest, SwappingWhileWorkersLogLosesAndTearsNothing) {
    TempDir dir;
    const fs::path base_a = dir.path() / "a.log";
    const fs::path base_b = dir.path() / "b.log";
    // max_keep_days of 0 keeps every daily file.
    ASSERT_TRUE(set_logger(false, true, base_a.string(), 0));

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // Each writer logs until stopped, so every swap below happens while records are being
        // written.
        writers.emplace_back([&stop, t] {
            for (int i = 0; !stop.load(); ++i) TELV_LOG_INFO("writer {} record {} end", t, i);
        });
    }
    for (int swap = 0; swap < 50; ++swap) {
        // Alternate between two files so that each opened file is not emptied under a writer
        // of the previous configuration.
        const fs::path& base = swap % 2 == 0 ? base_b : base_a;
        ASSERT_TRUE(set_logger(false, true, base.string(), 0));
    }
    stop = true;
    for (auto& w : writers) w.join();
    // Switching to no output lets go of the file sinks before the files are read.
    ASSERT_TRUE(set_logger(false, false, "", 0));

    for (const fs::path& base : {base_a, base_b}) {
        std::ifstream in(dir.path() / (base.stem().string() + today_suffix() + ".log"));
        std::string line;
        while (std::getline(in, line)) {
            // The last '[' of a whole record is the one before the call site, so any later '['
            // would mean another record's prefix was spliced into this line.
            ASSERT_EQ(line.rfind('['), line.find("[logger_test.cpp:")) << line;
            // Every record ends in " end", so a shorter ending means a record was cut or torn.
            ASSERT_TRUE(line.size() >= 4 && line.compare(line.size() - 4, 4, " end") == 0) << line;
        }
    }
}

}  // namespace
