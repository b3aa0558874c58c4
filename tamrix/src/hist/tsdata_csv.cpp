/*
 * Builds the text of a read fault as "Cannot read '<path>': <message>"; load and asset_value each
 * return an error whose message is "not implemented".
 */
#include "hist/tsdata_csv.hpp"

namespace tamrix::hist {

std::string CsvError::text() const { return "Cannot read '" + path + "': " + message; }

std::expected<TsDataCSV, CsvError> TsDataCSV::load(const std::string& path, std::string) {
    return std::unexpected(CsvError{path, 0, 0, "not implemented"});
}

std::expected<double, model::ModelError> TsDataCSV::asset_value(const std::string&, std::int64_t) const {
    return std::unexpected(model::ModelError::message("not implemented"));
}

}  // namespace tamrix::hist
