/*
 * Tests logging from the text of an environment value to finished lines on the console and in a
 * file. Console filtering uses directives, parsed from that value and matched by target and level,
 * while file filtering uses one process-wide number. AppLogger applies both to a record and writes
 * a line to each target that accepts it, and install_logging makes such a logger the process-wide
 * sink behind the sorvi::log functions. Because the file level and the sink are shared by the
 * whole process, tests that change them run in a fixture that saves and restores both.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "logging/app_logger.hpp"
#include "logging/console_filter.hpp"
#include "logging/file_log_level.hpp"
#include "logging/line_format.hpp"
#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sorvi::log::Level;
using namespace sorvi::logging;
using sorvi::testing::read_file;
using sorvi::testing::TempDir;

namespace {

// Runs from least to most verbose. The file filter test compares levels with <=, which relies on
// the enumerators having this same order.
constexpr Level kAllLevels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};

// Line ends are removed, and a last piece without one still counts: "a\n" gives one line, "a\nb"
// gives two, and empty text gives none. A test that cares about the final line end has to look at
// the raw text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Moves on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// A directive without a target applies to every record, so this filter hides nothing.
ConsoleFilter trace_for_all() { return ConsoleFilter({{std::nullopt, LevelFilter::Trace}}); }

// Every test that touches the process-wide file level or sink puts them back.
class LoggingState : public ::testing::Test {
protected:
    // The level must be read before it is overwritten. set_sink returns the sink it replaces, so
    // one call both saves the old sink and leaves the test with none.
    void SetUp() override {
        saved_level_ = file_log_level();
        saved_sink_ = sorvi::log::set_sink(nullptr);
        set_file_log_level(kInitialFileLogLevel);
    }
    // Runs even when an ASSERT ended the test early. A logger installed by a test writes to a
    // stream local to that test, so its sink has to be gone before later code logs anything.
    void TearDown() override {
        set_file_log_level(saved_level_);
        sorvi::log::set_sink(saved_sink_);
    }

private:
    std::uint8_t saved_level_ = kInitialFileLogLevel;
    std::shared_ptr<sorvi::log::Sink> saved_sink_;
};

}  // namespace

// ---- file filter -------------------------------------------------------------------------

using FileFilter = LoggingState;

TEST_F(FileFilter, PassesLevelsUpToTheSetValueAndTreatsValuesAboveFiveAsTrace) {
    // Maps a stored number to the most verbose level it lets through. With 4 the limit is Debug,
    // so Error to Debug pass and Trace does not.
    const std::map<std::uint8_t, Level> most_verbose_allowed = {
        {1, Level::Error}, {2, Level::Warn}, {3, Level::Info}, {4, Level::Debug}, {5, Level::Trace},
        {6, Level::Trace}, {255, Level::Trace}};
    for (const auto& [value, limit] : most_verbose_allowed) {
        set_file_log_level(value);
        // The number reads back unchanged: 255 acts like 5 when filtering but is not clamped when
        // stored.
        EXPECT_EQ(file_log_level(), value);
        for (Level level : kAllLevels)
            EXPECT_EQ(file_filter_allows(level), level <= limit)
                << "FILE_LOG_LEVEL " << int(value) << ", level " << sorvi::log::level_name(level);
    }
    // Zero needs its own check, because any limit in the map would let at least Error through.
    set_file_log_level(0);
    for (Level level : kAllLevels) EXPECT_FALSE(file_filter_allows(level));
}

// ---- console filter: parsing -------------------------------------------------------------

TEST(ConsoleFilterParse, BuildsOrderedDirectives) {
    using D = Directive;
    const std::string app = "sorvi_app_lib";
    struct Case {
        std::string value;
        std::vector<Directive> expected;
    };
    // Directives are split at commas, and text after a "/" is taken as an expression. An absent
    // target and an empty one are different results: "warn" gives the first, "=warn" the second.
    // In the ordering row, info is written fourth but has no target, so it comes first; b and a
    // have length 1 and keep their order, followed by targets of 13 and 15 characters.
    const Case cases[] = {
        {"debug", {D{std::nullopt, LevelFilter::Debug}}},
        {"sorvi_app_lib=trace", {D{app, LevelFilter::Trace}}},
        {"warn,sorvi_app_lib=debug", {D{std::nullopt, LevelFilter::Warn}, D{app, LevelFilter::Debug}}},
        // A word that is no level is a target at trace; an empty level after "=" is trace too.
        {"sorvi_app_lib", {D{app, LevelFilter::Trace}}},
        {"sorvi_app_lib=", {D{app, LevelFilter::Trace}}},
        {"=warn", {D{std::string(), LevelFilter::Warn}}},
        // Level names in any letter case.
        {"DEBUG", {D{std::nullopt, LevelFilter::Debug}}},
        {"Off", {D{std::nullopt, LevelFilter::Off}}},
        {"a=InFo,b=tRaCe,c=ERROR,d=Warn", {D{"a", LevelFilter::Info}, D{"b", LevelFilter::Trace},
                                           D{"c", LevelFilter::Error}, D{"d", LevelFilter::Warn}}},
        // Entries are trimmed and empty ones skipped.
        {"  info , ,\ta=warn ,", {D{std::nullopt, LevelFilter::Info}, D{"a", LevelFilter::Warn}}},
        // No directive at all: error for every target.
        {"", {D{std::nullopt, LevelFilter::Error}}},
        {" , ", {D{std::nullopt, LevelFilter::Error}}},
        {"/sorvi.*", {D{std::nullopt, LevelFilter::Error}}},
        {"/", {D{std::nullopt, LevelFilter::Error}}},
        // A valid expression is accepted and ignored.
        {"info/^sorvi[a-z]+$", {D{std::nullopt, LevelFilter::Info}}},
        // Shortest target first; equal lengths keep the written order.
        {"tarsel::engines=debug,sorvi_app_lib=warn,b=trace,info,a=error",
         {D{std::nullopt, LevelFilter::Info}, D{"b", LevelFilter::Trace}, D{"a", LevelFilter::Error},
          D{app, LevelFilter::Warn}, D{"tarsel::engines", LevelFilter::Debug}}},
        {"x=debug,x=error", {D{"x", LevelFilter::Debug}, D{"x", LevelFilter::Error}}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_log_directives(c.value);
        // The result is asserted before -> is used on it, as a failed parse has no filter to read.
        ASSERT_TRUE(parsed.ok()) << "'" << c.value << "': " << parsed.error();
        EXPECT_EQ(parsed->directives(), c.expected) << "'" << c.value << "'";
    }
}

TEST(ConsoleFilterParse, RejectsInvalidValuesWithTheParserError) {
    struct Case {
        std::string value;
        std::string error;
    };
    // A wrong level is quoted alone, while an entry with two "=" signs is quoted whole. In
    // "a=loud/[" both halves are bad and the level is the one reported, so directive faults take
    // precedence over expression faults.
    const Case cases[] = {
        {"info/a/b", "invalid logging spec 'info/a/b' (too many '/'s)"},
        {"//", "invalid logging spec '//' (too many '/'s)"},
        {"foo=bar=baz", "invalid logging spec 'foo=bar=baz'"},
        {"sorvi_app_lib=verbose", "invalid logging spec 'verbose'"},
        {"sorvi_app_lib==debug", "invalid logging spec 'sorvi_app_lib==debug'"},
        // The first fault is reported, and one bad entry spoils the whole value.
        {"info,a=loud,b=c=d", "invalid logging spec 'loud'"},
        {"a=loud/[", "invalid logging spec 'loud'"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_log_directives(c.value);
        ASSERT_FALSE(parsed.ok()) << c.value;
        EXPECT_EQ(parsed.error(), c.error);
    }

    // An open bracket, an open group and a repeat range whose minimum exceeds its maximum. The
    // detail after the fixed prefix comes from the regex library, so the test asks only that there
    // is some.
    for (const char* value : {"info/[", "/(unclosed", "debug/a{2,1}"}) {
        auto parsed = parse_log_directives(value);
        ASSERT_FALSE(parsed.ok()) << value;
        EXPECT_THAT(parsed.error(), ::testing::StartsWith("invalid regex filter - ")) << value;
        EXPECT_GT(parsed.error().size(), std::string("invalid regex filter - ").size()) << value;
    }
}

// ---- console filter: matching ------------------------------------------------------------

TEST(ConsoleFilterMatch, DirectivesSelectRecordsByTargetPrefixAndLevel) {
    struct Case {
        const char* value;  // nullptr: variable not set
        Level level;
        std::string target;
        bool shown;
    };
    // Parsing puts the shortest target first and keeps written order for ties, so the last
    // directive that matches is the one that decides. For "info,sorvi_app_lib::managers=off" and
    // the target sorvi_app_lib::managers::audio both match, and off wins although info would show
    // the record.
    const Case cases[] = {
        // Unset: info and above of every target.
        {nullptr, Level::Info, "sorvi_app_lib::settings", true},
        {nullptr, Level::Error, "tarsel::engines::parakeet::model", true},
        {nullptr, Level::Debug, "sorvi_app_lib", false},
        // A level alone applies to every target.
        {"debug", Level::Debug, "tarsel::engines::sense_voice::engine", true},
        {"debug", Level::Trace, "sorvi_app_lib", false},
        // One target at trace: all of its records, nothing of any other target.
        {"sorvi_app_lib=trace", Level::Trace, "sorvi_app_lib::managers::audio", true},
        {"sorvi_app_lib=trace", Level::Trace, "sorvi_app_lib", true},
        {"sorvi_app_lib=trace", Level::Error, "tarsel::engines::parakeet::model", false},
        // A global level plus a more verbose target.
        {"warn,sorvi_app_lib=debug", Level::Debug, "sorvi_app_lib::settings", true},
        {"warn,sorvi_app_lib=debug", Level::Trace, "sorvi_app_lib::settings", false},
        {"warn,sorvi_app_lib=debug", Level::Warn, "tarsel::engines::gigaam", true},
        {"warn,sorvi_app_lib=debug", Level::Info, "tarsel::engines::gigaam", false},
        // The longest matching target decides, wherever it was written.
        {"sorvi_app_lib::settings=trace,sorvi_app_lib=error", Level::Trace, "sorvi_app_lib::settings", true},
        {"sorvi_app_lib::settings=trace,sorvi_app_lib=error", Level::Warn, "sorvi_app_lib::utils", false},
        {"info,sorvi_app_lib::managers=off", Level::Error, "sorvi_app_lib::managers::audio", false},
        {"info,sorvi_app_lib::managers=off", Level::Error, "sorvi_app_lib::settings", true},
        // Off shows nothing; a value with no directive shows errors only.
        {"off", Level::Error, "sorvi_app_lib", false},
        {"/x", Level::Error, "sorvi_app_lib", true},
        {"/x", Level::Warn, "sorvi_app_lib", false},
        // Later-written equal targets win.
        {"x=debug,x=error", Level::Debug, "x", false},
        // Invalid values fall back to info for all.
        {"sorvi_app_lib=verbose", Level::Info, "tarsel", true},
        {"sorvi_app_lib=verbose", Level::Debug, "sorvi_app_lib", false},
        {"a/b/c", Level::Info, "anything", true},
        // Blank values count as unset.
        {"   ", Level::Info, "sorvi_app_lib", true},
        {"   ", Level::Debug, "sorvi_app_lib", false},
    };
    for (const auto& c : cases) {
        // Goes through the environment function instead of the parser, so that unset, blank and
        // invalid values can share the table with valid ones.
        const auto choice = console_filter_from_env("SORVI_LOG", c.value);
        EXPECT_EQ(choice.filter.enabled(c.level, c.target), c.shown)
            << "SORVI_LOG=" << (c.value ? c.value : "(unset)") << ", " << sorvi::log::level_name(c.level) << " "
            << c.target;
    }
}

// The filter is built directly, with no global directive, and none is added for it. The prefix
// test works one way: "sorvi" is shorter than the directive's target and does not match, while
// "sorvi_app_lib::x" begins with it and does.
TEST(ConsoleFilterMatch, NoMatchingDirectiveHidesTheRecord) {
    ConsoleFilter filter({{"sorvi_app_lib", LevelFilter::Trace}});
    EXPECT_FALSE(filter.enabled(Level::Error, "tarsel"));
    EXPECT_FALSE(filter.enabled(Level::Error, "sorvi"));
    EXPECT_TRUE(filter.enabled(Level::Error, "sorvi_app_lib::x"));
}

// ---- console filter from the environment -------------------------------------------------

TEST(ConsoleFilterFromEnv, UnsetBlankOrNonUtf8FallsBackToInfoSilently) {
    const std::vector<Directive> info = ConsoleFilter::info_for_all().directives();
    // Blank includes white space outside ASCII. The last two values are not valid UTF-8; the final
    // one begins with a proper level name, yet the value is dropped as a whole and not cut at the
    // bad byte.
    const char* values[] = {nullptr, "", "   ", "\t\n \r", "\xC2\xA0 \xE3\x80\x80", "\xFF\xFE", "debug\xC3"};
    for (const char* value : values) {
        const auto choice = console_filter_from_env("SORVI_LOG", value);
        EXPECT_EQ(choice.filter.directives(), info) << (value ? value : "(unset)");
        // No warning is given here, unlike for text that can be read but not parsed.
        EXPECT_EQ(choice.warning, std::nullopt) << (value ? value : "(unset)");
    }
}

TEST(ConsoleFilterFromEnv, InvalidValueFallsBackToInfoWithAWarning) {
    struct Case {
        std::string value;
        std::string warning;
    };
    // The warning quotes the full value first and then the parser's own error, so the two quoted
    // parts can differ, as with 'sorvi_app_lib=loud' and 'loud'.
    const Case cases[] = {
        {"foo=bar=baz",
         "Invalid SORVI_LOG value 'foo=bar=baz': invalid logging spec 'foo=bar=baz'. Falling back to info-level "
         "console logging"},
        {"info/a/b",
         "Invalid SORVI_LOG value 'info/a/b': invalid logging spec 'info/a/b' (too many '/'s). Falling back to "
         "info-level console logging"},
        {"sorvi_app_lib=loud",
         "Invalid SORVI_LOG value 'sorvi_app_lib=loud': invalid logging spec 'loud'. Falling back to info-level "
         "console logging"},
    };
    for (const auto& c : cases) {
        const auto choice = console_filter_from_env("SORVI_LOG", c.value.c_str());
        EXPECT_EQ(choice.filter.directives(), ConsoleFilter::info_for_all().directives());
        EXPECT_EQ(choice.warning, c.warning);
    }
    // A different variable name shows that the warning takes the name from the argument.
    const auto regex = console_filter_from_env("MY_LOG", "info/[");
    ASSERT_TRUE(regex.warning.has_value());
    EXPECT_THAT(*regex.warning, ::testing::StartsWith("Invalid MY_LOG value 'info/[': invalid regex filter - "));
    EXPECT_THAT(*regex.warning, ::testing::EndsWith(". Falling back to info-level console logging"));
}

TEST(ConsoleFilterFromEnv, ValidValueIsUsedWithoutWarning) {
    // The outer spaces do not make the value invalid, since entries are trimmed.
    const auto choice = console_filter_from_env("SORVI_LOG", " warn,sorvi_app_lib=debug ");
    EXPECT_EQ(choice.warning, std::nullopt);
    EXPECT_EQ(choice.filter.directives(),
              (std::vector<Directive>{{std::nullopt, LevelFilter::Warn}, {"sorvi_app_lib", LevelFilter::Debug}}));
}

// ---- line layout -------------------------------------------------------------------------

TEST(LineLayout, DateTimeInUtcThenLevelTargetAndMessage) {
    using namespace std::chrono;
    // The 999 ms must be cut off, not rounded: the line shows 21:53:11, not 21:53:12.
    const auto time = sys_days{year{2026} / 12 / 16} + 21h + 53min + 11s + 999ms;
    EXPECT_EQ(format_line(time, Level::Info, "sorvi_app_lib::settings", "message"),
              "[2026-12-16][21:53:11][INFO][sorvi_app_lib::settings] message");

    // Single digits are padded with zeros, and an empty message still leaves the space after the
    // last bracket.
    const auto padded = sys_days{year{2001} / 1 / 2} + 3h + 4min + 5s;
    EXPECT_EQ(format_line(padded, Level::Trace, "t", ""), "[2001-01-02][03:04:05][TRACE][t] ");

    const std::pair<Level, const char*> words[] = {
        {Level::Error, "ERROR"}, {Level::Warn, "WARN"}, {Level::Info, "INFO"}, {Level::Debug, "DEBUG"},
        {Level::Trace, "TRACE"}};
    for (const auto& [level, word] : words)
        EXPECT_EQ(format_line(time, level, "x", "m"), std::string("[2026-12-16][21:53:11][") + word + "][x] m");
}

// ---- the logger --------------------------------------------------------------------------

using AppLoggerTest = LoggingState;

TEST_F(AppLoggerTest, OneLineGoesToBothTargetsIdentically) {
    TempDir dir;
    std::ostringstream console;
    // Neither folder exists yet, so the logger has to create the whole path before it can open the
    // file.
    const auto file = dir / "nested" / "logs" / "sorvi.log";
    AppLogger logger(trace_for_all(), console, file);
    ASSERT_TRUE(logger.has_log_file());
    logger.write(Level::Info, "sorvi_app_lib::settings", "hello world");

    // regex_match must cover the entire text, so this also proves that there is exactly one line
    // and that it ends in a line break.
    const std::regex layout(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[sorvi_app_lib::settings\] hello world\n)");
    EXPECT_TRUE(std::regex_match(console.str(), layout)) << console.str();
    // The logger is still open, so the line has to be in the file by the time write returns.
    // Equality covers the timestamp as well: both targets must show the same second.
    EXPECT_EQ(read_file(file), console.str());
}

TEST_F(AppLoggerTest, EachTargetAppliesItsOwnFilter) {
    TempDir dir;
    std::ostringstream console;
    AppLogger logger(ConsoleFilter({{"sorvi_app_lib", LevelFilter::Trace}}), console, dir / "sorvi.log");

    // With 1 the file takes errors of any target, while the console takes any level of one target.
    // Of the ten records written below, five reach the console and two reach the file.
    set_file_log_level(1);
    for (Level level : kAllLevels) {
        logger.write(level, "sorvi_app_lib::utils", "app");
        logger.write(level, "tarsel::engines::parakeet::model", "engine");
    }
    const auto console_lines = lines_of(console.str());
    const auto file_lines = lines_of(read_file(dir / "sorvi.log"));
    EXPECT_EQ(console_lines.size(), 5u);
    for (const auto& line : console_lines) EXPECT_THAT(line, ::testing::HasSubstr("[sorvi_app_lib::utils] app"));
    ASSERT_EQ(file_lines.size(), 2u);
    for (const auto& line : file_lines) EXPECT_THAT(line, ::testing::HasSubstr("][ERROR]["));

    // The level is read per record: raising it takes effect at once.
    EXPECT_FALSE(logger.enabled(Level::Debug, "tarsel"));
    set_file_log_level(4);
    EXPECT_TRUE(logger.enabled(Level::Debug, "tarsel"));
    EXPECT_FALSE(logger.enabled(Level::Trace, "tarsel"));
    EXPECT_TRUE(logger.enabled(Level::Trace, "sorvi_app_lib"));
}

TEST_F(AppLoggerTest, FilePastTheCapStartsAfreshAndNoOtherFileIsKept) {
    TempDir dir;
    std::ostringstream console;
    const auto file = dir / "sorvi.log";
    AppLogger logger(ConsoleFilter({{std::nullopt, LevelFilter::Off}}), console, file);

    const std::string padding(1000, 'x');
    for (int i = 0; i < 700; ++i) logger.write(Level::Error, "sorvi_app_lib", fmt::format("line {:03} {}", i, padding));

    // Listing the folder shows that older content is dropped and not moved to a second file.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir.path())) files.push_back(entry.path());
    ASSERT_EQ(files, std::vector<fs::path>{file});
    const auto content = read_file(file);
    EXPECT_LE(content.size(), kMaxLogFileSize);
    EXPECT_GT(content.size(), 0u);
    EXPECT_THAT(content, ::testing::HasSubstr("line 699 "));
    EXPECT_THAT(content, ::testing::Not(::testing::HasSubstr("line 000 ")));
    // Only whole lines: the truncation happened between records.
    for (const auto& line : lines_of(content)) EXPECT_THAT(line, ::testing::EndsWith(padding));
    EXPECT_EQ(console.str(), "");
}

TEST_F(AppLoggerTest, TheFileIsReadableByItsOwnerOnlyAndStaysSoPastTheCap) {
    // The log holds every transcript; a umask that lets others read new files must not apply.
    sorvi::testing::ScopedUmask umask(022);
    TempDir dir;
    std::ostringstream console;
    const auto file = dir / "new" / "logs" / "sorvi.log";
    AppLogger logger(ConsoleFilter({{std::nullopt, LevelFilter::Off}}), console, file);
    ASSERT_TRUE(logger.has_log_file());
    logger.write(Level::Error, "sorvi_app_lib", "a transcript");
    // Under this umask a file created with the usual mode 0666 would end up as 0644, so 0600 shows
    // that the logger sets the mode itself.
    EXPECT_EQ(sorvi::testing::permission_bits(file), 0600);

    const std::string padding(1000, 'x');
    // Writes past the cap again, because starting the file afresh must not bring back wider
    // permissions.
    for (int i = 0; i < 700; ++i) logger.write(Level::Error, "sorvi_app_lib", padding);
    EXPECT_LE(fs::file_size(file), kMaxLogFileSize);
    EXPECT_EQ(sorvi::testing::permission_bits(file), 0600);
}

TEST_F(AppLoggerTest, ReopeningKeepsEarlierLines) {
    TempDir dir;
    std::ostringstream console;
    {
        // The inner scope closes the first logger before the second opens the same file, as
        // happens between two runs of the program.
        AppLogger first(trace_for_all(), console, dir / "sorvi.log");
        first.write(Level::Error, "sorvi_app_lib", "first run");
    }
    AppLogger second(trace_for_all(), console, dir / "sorvi.log");
    second.write(Level::Error, "sorvi_app_lib", "second run");
    const auto lines = lines_of(read_file(dir / "sorvi.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("first run"));
    EXPECT_THAT(lines[1], ::testing::EndsWith("second run"));
}

TEST_F(AppLoggerTest, UnopenableFileLeavesConsoleOnlyAndIsReportedOnce) {
    TempDir dir;
    // A regular file in the middle of the path makes creating the folders below it fail, whatever
    // rights the user running the test has.
    sorvi::testing::write_file(dir / "blocker", "a file where a folder should be");
    std::ostringstream console;
    AppLogger logger(ConsoleFilter::info_for_all(), console, dir / "blocker" / "logs" / "sorvi.log");
    EXPECT_FALSE(logger.has_log_file());
    // The file level would now accept Debug, but without an open file it must not count; only the
    // console filter is left to decide.
    set_file_log_level(5);
    EXPECT_FALSE(logger.enabled(Level::Debug, "sorvi_app_lib"));

    logger.write(Level::Info, "sorvi_app_lib", "still logging");
    logger.write(Level::Error, "sorvi_app_lib", "and again");
    const auto lines = lines_of(console.str());
    // Two records and one warning. The warning comes first and the second write does not repeat
    // it.
    ASSERT_EQ(lines.size(), 3u) << console.str();
    EXPECT_THAT(lines[0], ::testing::HasSubstr("[WARN][sorvi_app_lib] Could not open the log file"));
    EXPECT_THAT(lines[0], ::testing::HasSubstr("Logging to the console only"));
    EXPECT_THAT(lines[1], ::testing::EndsWith("still logging"));
    EXPECT_THAT(lines[2], ::testing::EndsWith("and again"));
}

TEST_F(AppLoggerTest, InstalledLoggerWritesTheFallbackWarningOnceToConsoleAndFile) {
    TempDir dir;
    std::ostringstream console;
    const auto log_dir = dir / "data" / "logs";
    // The parse warning travels inside the filter choice, because no logger exists while the value
    // is being parsed. install_logging writes it once the logger is ready, which is how it reaches
    // the file too.
    auto logger = install_logging(console_filter_from_env("SORVI_LOG", "foo=bar=baz"), console, log_dir);
    ASSERT_TRUE(logger->has_log_file());

    sorvi::log::info("sorvi_app_lib", "after {}", "start");
    sorvi::log::debug("sorvi_app_lib", "debug goes to the file only");

    // Includes the line break, so a match also shows that nothing follows the warning on its line.
    const std::string warning =
        "[WARN][sorvi_app_lib] Invalid SORVI_LOG value 'foo=bar=baz': invalid logging spec 'foo=bar=baz'. Falling "
        "back to info-level console logging\n";
    const auto file_text = read_file(log_dir / "sorvi.log");
    EXPECT_EQ(count_of(console.str(), warning), 1u) << console.str();
    EXPECT_EQ(count_of(file_text, warning), 1u) << file_text;
    EXPECT_EQ(lines_of(console.str()).size(), 2u);
    EXPECT_THAT(console.str(), ::testing::HasSubstr("[INFO][sorvi_app_lib] after start\n"));
    // The warning, the info record and the debug record. The test sets no file level, so it relies
    // on the initial one letting Debug through.
    EXPECT_EQ(lines_of(file_text).size(), 3u);
    EXPECT_THAT(file_text, ::testing::HasSubstr("[DEBUG][sorvi_app_lib] debug goes to the file only\n"));
}

TEST_F(AppLoggerTest, InstalledLoggerWithoutWarningOrFolderLogsNothingExtra) {
    std::ostringstream console;
    // Passing no folder is a choice and not a failure, so unlike a file that cannot be opened it
    // produces no warning.
    auto logger = install_logging(console_filter_from_env("SORVI_LOG", nullptr), console, std::nullopt);
    EXPECT_FALSE(logger->has_log_file());
    EXPECT_EQ(console.str(), "");
    sorvi::log::info("sorvi_app_lib", "only line");
    EXPECT_EQ(lines_of(console.str()).size(), 1u);
}

TEST_F(AppLoggerTest, RecordsFromManyThreadsStayWholeLines) {
    TempDir dir;
    std::ostringstream console;
    // The choice is built by hand without a warning, since an extra line would upset the exact
    // line count below.
    auto logger = install_logging({trace_for_all(), std::nullopt}, console, dir.path());
    set_file_log_level(5);

    // Stays below the file cap so every record is still in the file afterwards.
    constexpr int kThreads = 8;
    // 8 threads with 150 records each make 1,200 lines of at most 278 bytes, about 334,000 bytes
    // in total. Raising these numbers or the body length can push the file past its cap and lose
    // early records.
    constexpr int kPerThread = 150;
    const std::string body(200, 'b');
    std::vector<std::thread> threads;
    // Each thread gets its own copy of t, because the loop goes on changing it. The body is shared
    // by reference, which holds because it outlives the threads joined below.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &body] {
            for (int i = 0; i < kPerThread; ++i)
                sorvi::log::debug("sorvi_app_lib::worker", "thread {} record {} {} end", t, i, body);
        });
    for (auto& thread : threads) thread.join();

    // Matches a complete line, so two records mixed together or one torn apart fail here. The two
    // groups capture the thread and record numbers.
    const std::regex line_shape(R"(\[[-0-9]{10}\]\[[:0-9]{8}\]\[DEBUG\]\[sorvi_app_lib::worker\] thread (\d+) record (\d+) b{200} end)");
    for (const auto& [name, text] : {std::pair{"console", console.str()}, std::pair{"file", read_file(dir / "sorvi.log")}}) {
        const auto lines = lines_of(text);
        ASSERT_EQ(lines.size(), std::size_t(kThreads * kPerThread)) << name;
        // Holds the next record number expected from each thread. Lines of different threads may
        // interleave freely, but within one thread the numbers must run 0, 1, 2 and so on.
        // Together with the total of 1,200 this shows that nothing was lost or written twice.
        std::vector<int> next(kThreads, 0);
        for (const auto& line : lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, line_shape)) << name << ": " << line;
            const int t = std::stoi(m[1]);
            // Each thread's records keep their order.
            EXPECT_EQ(std::stoi(m[2]), next[t]++) << name;
        }
    }
}
