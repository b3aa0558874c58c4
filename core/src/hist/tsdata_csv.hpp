#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hist/tsdata.hpp"
#include "util/cancel.hpp"

namespace tamrix::hist {

// Why a file of observations could not be read.
struct CsvError {
    std::string path;
    int sys_errno = 0;     // set when the file could not be opened or read
    std::size_t line = 0;  // 1-based line of the fault; 0 when it concerns the whole file
    std::string message;   // what is wrong, naming the asset or time where there is one
    std::string text() const;
};

// Historic values read from a CSV file, long (time,asset,value) or wide
// (time,<asset>,...; an empty cell is no observation). Times are those of
// util::parse_time. Each asset takes its last observation at or before the
// event time; the base asset is worth 1.
class TsDataCSV final : public TsData {
public:
    // `cancel`, when given, is asked now and then while the file is read and
    // parsed; a yes ends the load with an error that says so.
    static std::expected<TsDataCSV, CsvError> load(const std::string& path, std::string base,
                                                   util::CancelCheck* cancel = nullptr);
    std::expected<double, model::ModelError> asset_value(const std::string& name, std::int64_t ts) const override;

private:
    // One asset's observations in strictly increasing time.
    struct Series {
        std::vector<std::int64_t> times;
        std::vector<double> values;
        std::size_t first_line = 0;
        std::size_t last_line = 0;
    };
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    TsDataCSV(std::string path, std::string base) : path_(std::move(path)), base_(std::move(base)) {}
    std::expected<void, CsvError> parse(std::string& text, util::CancelTicker& ticker);
    std::size_t add_asset(std::string_view name);
    std::expected<void, std::string> observe(std::size_t asset, std::int64_t ts, std::string_view value,
                                             std::size_t line);
    std::string asset_list() const;

    std::string path_;
    std::string base_;
    std::vector<std::string> names_;  // in order of first appearance
    std::vector<Series> series_;      // one per name
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
};

}  // namespace tamrix::hist
