#include "app/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/temp_folder.hpp"
#include "common/log.hpp"

namespace tovik::app {
namespace {

namespace fs = std::filesystem;
namespace log = common::log;
using log::Level;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A thread still logging while the process exits finds the filter and the
// logger in place (with AddressSanitizer this was a use after free).
TEST(LogPipeline, AThreadLoggingWhileTheProcessExitsFindsItInPlace) {
  EXPECT_EXIT(
      {
        log::install_logger(std::make_shared<spdlog::logger>("quiet", std::make_shared<spdlog::sinks::null_sink_mt>()));
        std::thread([] {
          for (;;) log::warn("test", "still here", {{"n", 1}});
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LogRecord, TimestampLevelTargetMessageFields) {
  // 2026-12-15T11:34:09.000042Z
  const std::int64_t micros = 1797334449LL * 1000000 + 42;
  EXPECT_EQ(format_record(micros, " INFO", "store: opened path=/x"),
            "2026-12-15T11:34:09.000042Z  INFO store: opened path=/x\n");
  EXPECT_EQ(log::render("device revoked", {{"device_id", "abc"}, {"n", 3}, {"why", "two words"}}),
            "device revoked device_id=abc n=3 why=\"two words\"");
}

// Whatever a peer sends must not reach a terminal reading the log as
// control characters: no new line, no cursor movement, no colour, no title.
TEST(LogRecord, ControlCharactersFromOutsideAreEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain", "x=plain"},
      {"two words", "x=\"two words\""},
      {"esc\x1b]0;owned\x07", "x=\"esc\\x1b]0;owned\\x07\""},
      {"line\r\nforged INFO record", "x=\"line\\r\\nforged INFO record\""},
      {"del\x7f", "x=\"del\\x7f\""},
      {"c1\xc2\x9b" "31m", "x=\"c1\\u009b31m\""},     // CSI as a UTF-8 C1 character
      {"raw\x9b" "31m", "x=\"raw\\x9b31m\""},          // the same as a bare byte
      {"tab\there", "x=\"tab\\there\""},
      {"quote\"back\\slash", "x=\"quote\\\"back\\\\slash\""},
      {"Büro ✓", "x=\"Büro ✓\""},                      // printable UTF-8 stays
      {"Büro", "x=Büro"},
  };
  for (const auto& [value, written] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(log::render("m", {{"x", value}}), "m " + written);
  }
  EXPECT_EQ(log::render("fatal: \x1b[2Jgone", {}), "fatal: \\x1b[2Jgone") << "the message too";
}

TEST(LogFilter, DirectivesByTargetWithInfoAsFallback) {
  auto f = log::Filter::parse("info,broker=debug,transport::conn=off");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(Level::Info, "store"));
  EXPECT_FALSE(f->enabled(Level::Debug, "store"));
  EXPECT_TRUE(f->enabled(Level::Debug, "broker"));
  EXPECT_TRUE(f->enabled(Level::Debug, "broker::session"));
  EXPECT_FALSE(f->enabled(Level::Debug, "brokerage"));  // whole path segments only
  EXPECT_FALSE(f->enabled(Level::Error, "transport::conn"));
  EXPECT_TRUE(f->enabled(Level::Info, "transport::server"));

  auto only = log::Filter::parse("broker=trace");
  EXPECT_FALSE(only->enabled(Level::Error, "store"));
  for (std::string_view bad : {"", "loud", "info,", "=debug", "broker=", "info,,warn"})
    EXPECT_FALSE(log::Filter::parse(bad)) << bad;
  EXPECT_FALSE(log::Filter::info().enabled(Level::Debug, "store"));
  EXPECT_TRUE(log::Filter::info().enabled(Level::Warn, "store"));
}

class RotatingLog : public ::testing::Test {
 protected:
  test_support::TempFolder tmp;
  fs::path active = tmp / "logs" / "tovik-companion.log";
  RotatingFileWriter writer() {
    fs::create_directories(active.parent_path());
    return *RotatingFileWriter::create(active, 100, 5);
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(active.parent_path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(RotatingLog, FillsToTheLimitThenRotates) {
  auto w = writer();
  ASSERT_EQ(*w.write(bytes(std::string(60, 'a'))), 60u);
  ASSERT_TRUE(w.write(bytes(std::string(40, 'b'))));  // exactly 100: no rotation yet
  EXPECT_EQ(fs::file_size(active), 100u);
  EXPECT_EQ(files(), std::vector<std::string>{"tovik-companion.log"});
  ASSERT_TRUE(w.write(bytes("c")));
  EXPECT_EQ(fs::file_size(active), 1u);
  EXPECT_EQ(test_support::read_file(w.numbered(1)), std::string(60, 'a') + std::string(40, 'b'));
  EXPECT_EQ(test_support::mode_of(active), 0600u);
}

TEST_F(RotatingLog, KeepsFiveFilesAndSurvivesGaps) {
  auto w = writer();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(w.write(bytes(std::string(100, static_cast<char>('0' + i)))));
  // Six rotations: the active file and numbers 1 to 4.
  EXPECT_EQ(files(), (std::vector<std::string>{"tovik-companion.1.log", "tovik-companion.2.log", "tovik-companion.3.log",
                                               "tovik-companion.4.log", "tovik-companion.log"}));
  EXPECT_EQ(test_support::read_file(active), std::string(100, '6'));
  EXPECT_EQ(test_support::read_file(w.numbered(4)), std::string(100, '2'));

  fs::remove(w.numbered(2));
  ASSERT_TRUE(w.write(bytes(std::string(100, '7'))));
  EXPECT_EQ(test_support::read_file(w.numbered(1)), std::string(100, '6'));
  EXPECT_EQ(test_support::read_file(w.numbered(2)), std::string(100, '5'));
  EXPECT_FALSE(fs::exists(w.numbered(3)));  // the gap moved up one
  EXPECT_EQ(test_support::read_file(w.numbered(4)), std::string(100, '3'));
}

TEST_F(RotatingLog, OversizeRecordIsWrittenWholeAndMissingFileIsReopened) {
  auto w = writer();
  ASSERT_EQ(*w.write(bytes(std::string(250, 'x'))), 250u);  // into an empty file: no rotation
  EXPECT_EQ(fs::file_size(active), 250u);
  fs::remove(active);
  fs::remove(w.numbered(1));
  ASSERT_TRUE(w.write(bytes("y")));  // rotation renames what exists and reopens
  EXPECT_TRUE(fs::exists(active));
}

TEST_F(RotatingLog, SetupFallsBackToConsoleWhenTheFolderIsAFile) {
  test_support::write_file(tmp / "logs-file", "x");
  setup_logging(tmp / "logs-file");
  log::info("tovik_companion", "still logging");
  EXPECT_EQ(test_support::read_file(tmp / "logs-file"), "x");

  setup_logging(tmp / "real-logs");
  log::info("tovik_companion", "to the file", {{"k", "v"}});
  log::debug("store", "device grant revoked");
  const std::string text = test_support::read_file(tmp / "real-logs" / "tovik-companion.log");
  EXPECT_NE(text.find(" INFO tovik_companion: to the file k=v\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("device grant revoked"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace tovik::app
