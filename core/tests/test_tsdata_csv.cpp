/*
 * Tests reading historic observations from CSV files: the forms and fault kinds of the time
 * parser, lookups of the last value at or before a time in long and wide layouts, the line and
 * message reported for each rejected file, and the texts of valuation, open and general read
 * faults. Each file-based case writes its content to a temporary file through CsvFile and loads it
 * with base asset "EUR". It then checks either the values asset_value returns or the fields of the
 * returned CsvError. All times are epoch milliseconds built from kJan2, kDay and kHour.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "hist/tsdata_csv.hpp"
#include "util/date_parse.hpp"

namespace tamrix {
namespace {

using hist::TsDataCSV;
using util::TimeParseError;

// One hour in milliseconds; kDay and every expected time in the cases below are built from it.
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kJan2 = 1'704'153'600'000;  // 2024-01-02T00:00:00Z

// A file holding `content`, removed at the end of the test.
class CsvFile {
public:
    // Each instance gets a distinct name from the process id plus a per-process counter, so cases
    // in one run and concurrent test processes never write to the same file.
    explicit CsvFile(const std::string& content) {
        static int count = 0;
        path_ = (std::filesystem::temp_directory_path() /
                 ("tamrix_csv_" + std::to_string(::getpid()) + "_" + std::to_string(count++) + ".csv"))
                    .string();
        // Binary mode writes the bytes as given, so cases with \r\n line ends reach the parser
        // unchanged even on platforms that would translate newlines.
        std::ofstream(path_, std::ios::binary) << content;
    }
    // Removes the file when the test scope ends, including when a failed ASSERT returns early.
    ~CsvFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(DateParse, TimesAndTheirFaults) {
    struct Case {
        std::string text;
        std::expected<std::int64_t, TimeParseError> ms;
    };
    const auto malformed = std::unexpected(TimeParseError::malformed);
    const auto no_zone = std::unexpected(TimeParseError::no_zone);
    // Integer epoch text must fit int64, so one past the int64 maximum is malformed. Fractions
    // beyond milliseconds are cut, not rounded (.123456789 gives 123), but ten fractional digits
    // are malformed. A date-time without a zone is the separate no_zone fault, while a bare date
    // needs no zone and rejects a trailing Z.
    const Case cases[] = {
        {"0", 0},
        {"-1", -1},
        {"+1704153600000", kJan2},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", malformed},
        {"2024-01-02", kJan2},
        {"1970-01-01", 0},
        {"1969-12-31", -kDay},
        {"2024-02-29", kJan2 + 58 * kDay},
        {"2024-01-02T10:00:00Z", kJan2 + 10 * kHour},
        {"2024-01-02t10:00z", kJan2 + 10 * kHour},
        {"2024-01-02 10:00:00Z", kJan2 + 10 * kHour},
        {"2024-01-02T10:00:00.250+02:00", kJan2 + 8 * kHour + 250},
        {"2024-01-02T10:00:00.25-0130", kJan2 + 11 * kHour + 30 * 60'000 + 250},
        {"2024-01-02T10:00+02", kJan2 + 8 * kHour},
        {"2024-01-02T00:30:00+01:00", kJan2 - 30 * 60'000},
        {"2024-01-02T10:00:00.123456789Z", kJan2 + 10 * kHour + 123},
        {"1969-12-31T23:59:59.999Z", -1},
        {"2024-01-02T10:00:00", no_zone},
        {"2024-01-02 10:00", no_zone},
        {"2024-01-02T10:00:00.5", no_zone},
        {"", malformed},
        {"-", malformed},
        {"1.5", malformed},
        {"1e3", malformed},
        {"0x10", malformed},
        {"2023-02-29", malformed},
        {"2024-13-01", malformed},
        {"2024-1-02", malformed},
        {"2024-01-02x", malformed},
        {"2024-01-02Z", malformed},
        {"2024-01-02T", malformed},
        {"2024-01-02T10", malformed},
        {"2024-01-02T24:00:00Z", malformed},
        {"2024-01-02T10:60Z", malformed},
        {"2024-01-02T10:00:60Z", malformed},
        {"2024-01-02T10:00:00.Z", malformed},
        {"2024-01-02T10:00:00.1234567890Z", malformed},
        {"2024-01-02T10:00:00 Z", malformed},
        {"2024-01-02T10:00:00Zx", malformed},
        {"2024-01-02T10:00:00+2:00", malformed},
        {"2024-01-02T10:00:00+24:00", malformed},
        {"2024-01-02T10:00:00+01:", malformed},
    };
    // Streaming the input text labels any failing case in the test output.
    for (const Case& c : cases) EXPECT_EQ(util::parse_time(c.text), c.ms) << c.text;
}

// One lookup: the value asset_value must return for asset at time ts.
struct Query {
    std::string asset;
    std::int64_t ts;
    double value;
};

// A file that must load: name becomes the test-name suffix, content is written to disk, and each
// query is checked after loading.
struct Readable {
    const char* name;
    std::string content;
    std::vector<Query> queries;
};

class CsvReads : public testing::TestWithParam<Readable> {};

// Loads the case's file and checks each query in turn; a load or lookup error fails the case and
// prints that error's text.
TEST_P(CsvReads, LastObservationAtOrBefore) {
    const CsvFile file(GetParam().content);
    auto data = TsDataCSV::load(file.path(), "EUR");
    ASSERT_TRUE(data) << data.error().text();
    for (const Query& q : GetParam().queries) {
        auto v = data->asset_value(q.asset, q.ts);
        ASSERT_TRUE(v) << v.error().text();
        EXPECT_EQ(*v, q.value) << q.asset << " at " << q.ts;
    }
}

// In Long, ACME keeps 50 until the Jan 3 row, so kJan2 + kDay - 1 still reads 50 and any later
// time reads 51. In WideWithGaps an empty cell is no observation, so ACME on Jan 3 still reads 50.
// In MixedTimeForms the third time is 01:00:03 at +01:00, i.e. 3000 ms, so 2999 still reads 2. The
// quoting case expects trimmed cells, a doubled quote read as one quote, a comma kept inside
// quotes, skipped blank lines, and -0.5e1 read as -5. EUR, the base, reads 1 at any time.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CsvReads,
    testing::Values(
        Readable{"Long",
                 "time,asset,value\n2024-01-02,ACME,50\n2024-01-03,ACME,51\n2024-01-02,BETA,7\n",
                 {{"ACME", kJan2, 50}, {"ACME", kJan2 + kDay - 1, 50}, {"ACME", kJan2 + kDay, 51},
                  {"ACME", kJan2 + 900 * kDay, 51}, {"BETA", kJan2 + kDay, 7}}},
        Readable{"WideWithGaps",
                 "time,ACME,BETA\n2024-01-02,50,\n2024-01-03,,8\n2024-01-04,52,9\n",
                 {{"ACME", kJan2 + kDay, 50}, {"BETA", kJan2 + kDay, 8}, {"ACME", kJan2 + 2 * kDay, 52},
                  {"BETA", kJan2 + 2 * kDay, 9}}},
        Readable{"MixedTimeForms",
                 "time,X\n1000,1\n1970-01-01T00:00:02+00:00,2\n1970-01-01T01:00:03+01:00,3\n",
                 {{"X", 1000, 1}, {"X", 2999, 2}, {"X", 3000, 3}}},
        Readable{"BomCrlfBlankLinesSpacesQuotes",
                 "\xEF\xBB\xBF\"time\" , \"AC\"\"ME\",\"A,B\"\r\n\r\n  \t\r\n 2024-01-02 , \"1.5\" ,+2\r\n"
                 "\"2024-01-03\",-0.5e1,\r\n2024-01-04,,\"\"",
                 {{"AC\"ME", kJan2, 1.5}, {"A,B", kJan2, 2}, {"AC\"ME", kJan2 + kDay, -5},
                  {"A,B", kJan2 + 5 * kDay, 2}}},
        Readable{"BaseIsOne", "time,asset,value\n2024-01-02,EUR,3\n2024-01-02,ACME,4\n",
                 {{"EUR", kJan2, 1}, {"EUR", 0, 1}, {"ACME", kJan2, 4}}},
        Readable{"BaseIsOneWhenAbsent", "time,asset,value\n", {{"EUR", kJan2, 1}}}),
    [](const testing::TestParamInfo<Readable>& info) { return info.param.name; });

// A file that load must reject: line is the 1-based line expected in the error (0 when the fault
// concerns the whole file) and message its exact text.
struct Unreadable {
    const char* name;
    std::string content;
    std::size_t line;
    std::string message;
};

class CsvFaults : public testing::TestWithParam<Unreadable> {};

// Content faults carry no system errno and report exactly the path they were given.
TEST_P(CsvFaults, NameLineAndCause) {
    const CsvFile file(GetParam().content);
    auto data = TsDataCSV::load(file.path(), "EUR");
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().sys_errno, 0);
    EXPECT_EQ(data.error().path, file.path());
    EXPECT_EQ(data.error().line, GetParam().line);
    EXPECT_EQ(data.error().message, GetParam().message);
}

// The guidance appended to every malformed-time message.
const std::string kBadTimeHint =
    "; expected a date (2024-01-02), a date-time with Z or an offset (2024-01-02T10:00:00Z) or integer epoch "
    "milliseconds";

INSTANTIATE_TEST_SUITE_P(
    Files, CsvFaults,
    testing::Values(
        Unreadable{"Empty", "", 0, "the file is empty; expected a header line such as time,asset,value"},
        Unreadable{"OnlyBlankLines", "\xEF\xBB\xBF\r\n  \n", 0,
                   "the file is empty; expected a header line such as time,asset,value"},
        Unreadable{"HeaderWithoutTime", "date,ACME\n", 1, "the header must start with a \"time\" column, found 'date'"},
        Unreadable{"HeaderWithoutAssets", "\ntime\n", 2, "the header names no asset after \"time\""},
        Unreadable{"EmptyAssetName", "time,ACME, ,BETA\n", 1, "header column 3 has no asset name"},
        Unreadable{"DuplicateAsset", "time,ACME,BETA,\"ACME\"\n", 1,
                   "asset 'ACME' appears twice in the header (columns 2 and 4)"},
        Unreadable{"UnclosedQuoteInHeader", "time,\"ACME\n", 1, "a quoted cell has no closing quote"},
        Unreadable{"TooFewCells", "time,asset,value\n2024-01-02,ACME,1\n2024-01-03,ACME\n", 3,
                   "expected 3 cells as in the header, found 2"},
        Unreadable{"TrailingComma", "time,A\n2024-01-02,1,\n", 2, "expected 2 cells as in the header, found 3"},
        Unreadable{"TextAfterQuote", "time,A\n\"2024-01-02\"x,1\n", 2,
                   "unexpected text after the quoted cell '2024-01-02'"},
        Unreadable{"NoZone", "time,A\n2024-01-02T10:00:00,1\n", 2,
                   "time '2024-01-02T10:00:00' has no zone; add Z or an offset such as +01:00"},
        Unreadable{"BadDate", "time,A\n2024-13-02,1\n", 2, "malformed time '2024-13-02'" + kBadTimeHint},
        Unreadable{"LongBadTimeIsCut", "time,A\n" + std::string(70, 'x') + ",1\n", 2,
                   "malformed time '" + std::string(60, 'x') + "...'" + kBadTimeHint},
        Unreadable{"EmptyTime", "time,A\n ,1\n", 2, "the time is empty"},
        Unreadable{"TrailingGarbage", "time,A\n2024-01-02,1.5x\n", 2, "value '1.5x' for asset 'A' is not a number"},
        Unreadable{"WordForNumber", "time,asset,value\n2024-01-02,A,one\n", 2,
                   "value 'one' for asset 'A' is not a number"},
        Unreadable{"NaN", "time,A\n2024-01-02,nan\n", 2, "value 'nan' for asset 'A' is not a finite number"},
        Unreadable{"Overflow", "time,A\n2024-01-02,-1e400\n", 2, "value '-1e400' for asset 'A' is out of range"},
        Unreadable{"TwoSigns", "time,A\n2024-01-02,+-1\n", 2, "value '+-1' for asset 'A' is not a number"},
        Unreadable{"EmptyLongValue", "time,asset,value\n2024-01-02,A,\n", 2, "the value for asset 'A' is empty"},
        Unreadable{"EmptyLongAsset", "time,asset,value\n2024-01-02,\"\",1\n", 2, "the asset name is empty"},
        Unreadable{"DecreasingLong",
                   "time,asset,value\r\n2024-01-03,A,1\r\n\r\n2024-01-02,B,1\r\n2024-01-02,A,2\r\n", 5,
                   "time 2024-01-02T00:00:00Z for asset 'A' is not after its previous observation at "
                   "2024-01-03T00:00:00Z (line 2); times must increase within an asset"},
        Unreadable{"RepeatedWide", "time,A,B\n2024-01-02,1,\n2024-01-02,,2\n1704153600000,3,\n", 4,
                   "time 2024-01-02T00:00:00Z for asset 'A' is not after its previous observation at "
                   "2024-01-02T00:00:00Z (line 2); times must increase within an asset"}),
    [](const testing::TestParamInfo<Unreadable>& info) { return info.param.name; });

// Each file loads successfully and then the lookup fails. The expected text is split around the
// temporary path because that path differs between runs.
TEST(TsDataCSV, ValuationFaultsNameAssetTimeAndFile) {
    struct Case {
        std::string content, asset;
        std::int64_t ts;
        std::string before, after;  // the text around the file's path
    };
    // Twelve assets A1 to A12, for the case checking that the list of known assets is cut after
    // ten.
    std::string many = "time";
    for (int k = 1; k <= 12; ++k) many += ",A" + std::to_string(k);
    // A time 1 ms before the first observation names that observation and its line. An asset whose
    // cells are all empty has no observations. An unknown asset lists the known ones in first-seen
    // order ('B', 'A'). Names are case-sensitive, so 'a1' does not match 'A1'.
    const Case cases[] = {
        {"time,asset,value\n2024-01-02,A,1\n2024-01-03,A,2\n", "A", kJan2 - 1,
         "asset 'A' has no value at 2024-01-01T23:59:59.999Z in '",
         "': its first observation is at 2024-01-02T00:00:00Z (line 2)"},
        {"time,A,B\n2024-01-02,1,\n", "B", kJan2, "asset 'B' has no value at 2024-01-02T00:00:00Z in '",
         "': it has no observations"},
        {"time,asset,value\n2024-01-02,B,1\n2024-01-02,A,1\n", "C", kJan2, "asset 'C' is not in '",
         "', which has 'B', 'A'"},
        {"time,asset,value\n", "C", kJan2, "asset 'C' is not in '", "', which has no assets"},
        {many + "\n", "a1", kJan2, "asset 'a1' is not in '",
         "', which has 'A1', 'A2', 'A3', 'A4', 'A5', 'A6', 'A7', 'A8', 'A9', 'A10' and 2 more"},
    };
    for (const Case& c : cases) {
        const CsvFile file(c.content);
        auto data = TsDataCSV::load(file.path(), "EUR");
        ASSERT_TRUE(data) << data.error().text();
        auto v = data->asset_value(c.asset, c.ts);
        ASSERT_FALSE(v) << c.content;
        EXPECT_EQ(v.error().text(), c.before + file.path() + c.after);
    }
}

TEST(TsDataCSV, UnopenableFileCarriesTheSystemError) {
    const auto dir = std::filesystem::temp_directory_path().string();
    const std::string missing = dir + "/tamrix_csv_no_such_file_" + std::to_string(::getpid()) + ".csv";
    struct Case {
        std::string path;
        int sys_errno;
        std::string text;
    };
    const Case cases[] = {
        {missing, ENOENT, "Cannot read '" + missing + "': No such file or directory"},
        {"", ENOENT, "Cannot read '': No such file or directory"},
        {dir, EISDIR, "Cannot read '" + dir + "': Is a directory"},
        {std::string("a\0b", 3), 0, "Cannot read '" + std::string("a\0b", 3) +
                                        "': the file name contains a NUL character"},
    };
    for (const Case& c : cases) {
        auto data = TsDataCSV::load(c.path, "EUR");
        ASSERT_FALSE(data) << c.path;
        EXPECT_EQ(data.error().sys_errno, c.sys_errno) << c.path;
        EXPECT_EQ(data.error().line, 0u) << c.path;
        EXPECT_EQ(data.error().text(), c.text);
    }
}

TEST(CsvError, TextNamesTheLineWhenThereIsOne) {
    EXPECT_EQ((hist::CsvError{"p.csv", 0, 4, "bad"}.text()), "Cannot read 'p.csv', line 4: bad");
    EXPECT_EQ((hist::CsvError{"p.csv", 0, 0, "bad"}.text()), "Cannot read 'p.csv': bad");
}

}  // namespace
}  // namespace tamrix
