#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "hist/tsdata.hpp"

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
// (time,<asset>,...). Each asset takes its last observation at or before the
// event time; the base asset is worth 1.
class TsDataCSV final : public TsData {
public:
    static std::expected<TsDataCSV, CsvError> load(const std::string& path, std::string base);
    std::expected<double, model::ModelError> asset_value(const std::string& name, std::int64_t ts) const override;

private:
    TsDataCSV(std::string path, std::string base) : path_(std::move(path)), base_(std::move(base)) {}
    std::string path_;
    std::string base_;
};

}  // namespace tamrix::hist
