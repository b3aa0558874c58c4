#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "model/error.hpp"

namespace tamrix::hist {

// A source of historic asset values.
class TsData {
public:
    virtual ~TsData() = default;
    virtual std::expected<double, model::ModelError> asset_value(const std::string& name, std::int64_t ts) const = 0;
};


}  // namespace tamrix::hist
