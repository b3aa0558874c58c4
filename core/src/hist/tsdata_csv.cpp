/*
 * Loads historic asset values from a CSV file into per-asset time series, then answers lookups of
 * the last value at or before a time. load reads the whole file into one buffer. parse then fixes
 * up line breaks and reads the header to choose the long (time,asset,value) or wide layout. It
 * splits each later line in place and feeds each value cell through observe. index_ maps each name
 * to its position in names_ and series_, which add_asset grows together. One ticker is charged for
 * both reading and parsing, so a cancel check can stop either.
 */
#include "hist/tsdata_csv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "util/date_parse.hpp"
#include "util/date_text.hpp"

namespace tamrix::hist {

std::string CsvError::text() const {
    std::string where = "Cannot read '" + path + "'";
    if (line != 0) where += ", line " + std::to_string(line);
    return where + ": " + message;
}

namespace {

constexpr std::size_t max_listed_assets = 10;
constexpr std::size_t max_shown_cell = 60;

bool is_space(char c) { return c == ' ' || c == '\t'; }

// A cell's text in single quotes, cut short when long.
std::string shown(std::string_view cell) {
    std::string out(1, '\'');
    // At most 60 characters are shown: an 80-character cell shows its first 60 followed by "...".
    out.append(cell.substr(0, max_shown_cell));
    if (cell.size() > max_shown_cell) out += "...";
    out += '\'';
    return out;
}

std::string time_text(std::int64_t ts) {
    // Falls back to raw milliseconds when the time has no date text, so 1500 is shown as "1500
    // ms".
    if (auto t = util::date_text(ts)) return *t;
    return std::to_string(ts) + " ms";
}

constexpr const char* cancelled_text = "reading was cancelled";
// Bytes asked of one read: the cancel check is asked between reads.
constexpr std::size_t read_block = std::size_t{1} << 22;

std::expected<std::string, CsvError> read_file(const std::string& path, util::CancelTicker& ticker) {
    const auto sys_error = [&](int err) { return std::unexpected(CsvError{path, err, 0, std::strerror(err)}); };
    // open takes a C string, so an embedded NUL would cut the name short; such a name is rejected
    // first.
    if (path.find('\0') != std::string::npos)
        return std::unexpected(CsvError{path, 0, 0, "the file name contains a NUL character"});
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sys_error(errno);
    // Closes the descriptor on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) return sys_error(errno);
    // One byte beyond a regular file's size lets the first read see its end.
    std::string text(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 1 << 16, '\0');
    std::size_t used = 0;
    for (;;) {
        // When the buffer is full it doubles, so a non-regular file that starts at 64 KiB grows to
        // 128 KiB, then 256 KiB, and so on.
        if (used == text.size()) text.resize(text.size() * 2);
        // Each read asks for at most read_block bytes, so the ticker is consulted at least once
        // per 4 MiB.
        const ssize_t n = ::read(fd, text.data() + used, std::min(text.size() - used, read_block));
        if (n < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR) continue;
            return sys_error(errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        // The ticker is charged for the bytes just read; a cancel ends the load with a whole-file
        // error.
        if (ticker.tick(static_cast<std::uint64_t>(n))) return std::unexpected(CsvError{path, 0, 0, cancelled_text});
    }
    // The unused slack is dropped, so the text is exactly the file's bytes.
    text.resize(used);
    return text;
}

// Splits the line [b, e) into cells. Spaces and tabs around a cell are dropped;
// a double-quoted cell is unquoted in place ("" stands for one quote) and keeps
// its inner text as written.
std::expected<void, std::string> split_cells(char* b, char* e, std::vector<std::string_view>& cells) {
    // Each cell is a view into the line's own buffer, which unquoting rewrites, so the views are
    // valid only while that buffer lives.
    cells.clear();
    for (;;) {
        while (b != e && is_space(*b)) ++b;
        if (b != e && *b == '"') {
            // The unquoted text is written over the quoted text, starting at the opening quote. It
            // can only shrink, so out never passes q: the quoted cell "a""b" becomes a"b.
            char* out = b;
            char* q = b + 1;
            for (;;) {
                if (q == e) return std::unexpected(std::string("a quoted cell has no closing quote"));
                if (*q == '"') {
                    // A doubled quote is one literal quote; a single quote closes the cell.
                    if (q + 1 != e && q[1] == '"') {
                        *out++ = '"';
                        q += 2;
                        continue;
                    }
                    ++q;
                    break;
                }
                *out++ = *q++;
            }
            // The cell starts where the opening quote was and ends at out. Padding inside the
            // quotes is kept.
            cells.emplace_back(b, static_cast<std::size_t>(out - b));
            while (q != e && is_space(*q)) ++q;
            // A quoted cell at the end of the line is the last cell, with no empty cell after it.
            if (q == e) return {};
            if (*q != ',')
                return std::unexpected("unexpected text after the quoted cell " + shown(cells.back()));
            b = q + 1;
        } else {
            // An unquoted cell runs to the next comma or the line's end, with trailing padding
            // trimmed. Quotes after its first character are kept as text.
            char* comma = static_cast<char*>(std::memchr(b, ',', static_cast<std::size_t>(e - b)));
            char* stop = comma ? comma : e;
            char* t = stop;
            while (t != b && is_space(t[-1])) --t;
            cells.emplace_back(b, static_cast<std::size_t>(t - b));
            // Without a comma this is the last cell. With one, even at the line's end, another
            // cell follows, so a,  gives a and an empty cell.
            if (!comma) return {};
            b = comma + 1;
        }
    }
}

std::expected<std::int64_t, std::string> read_time(std::string_view cell) {
    // An empty time cell gets its own message before any parsing.
    if (cell.empty()) return std::unexpected(std::string("the time is empty"));
    auto ts = util::parse_time(cell);
    if (ts) return *ts;
    // A missing zone gets its own hint; every other parse failure gets the general format message.
    if (ts.error() == util::TimeParseError::no_zone)
        return std::unexpected("time " + shown(cell) + " has no zone; add Z or an offset such as +01:00");
    return std::unexpected("malformed time " + shown(cell) +
                           "; expected a date (2024-01-02), a date-time with Z or an offset "
                           "(2024-01-02T10:00:00Z) or integer epoch milliseconds");
}

std::expected<double, std::string> read_value(std::string_view cell, std::string_view asset) {
    const char* b = cell.data();
    const char* e = b + cell.size();
    // A leading + is skipped because from_chars does not accept one. In +-5 the + is kept, so the
    // cell fails as not a number; a lone + leaves nothing and fails too.
    if (b != e && *b == '+' && (b + 1 == e || b[1] != '-')) ++b;
    double v = 0.0;
    const auto [ptr, ec] = std::from_chars(b, e, v);
    const auto fault = [&](const char* what) {
        return std::unexpected("value " + shown(cell) + " for asset '" + std::string(asset) + "' " + what);
    };
    // The whole cell must be consumed: 1.5x stops before the end and is not a number, and an empty
    // cell fails on b == e.
    if (b == e || ptr != e || ec == std::errc::invalid_argument) return fault("is not a number");
    if (ec == std::errc::result_out_of_range) return fault("is out of range");
    // from_chars accepts inf and nan; they are turned away here.
    if (!std::isfinite(v)) return fault("is not a finite number");
    return v;
}

}  // namespace

std::size_t TsDataCSV::add_asset(std::string_view name) {
    // names_ and series_ grow together, so an asset's index addresses both. Callers add a name
    // only after index_ failed to find it, because emplace would keep the older index.
    names_.emplace_back(name);
    series_.emplace_back();
    index_.emplace(names_.back(), names_.size() - 1);
    return names_.size() - 1;
}

std::expected<void, std::string> TsDataCSV::observe(std::size_t asset, std::int64_t ts, std::string_view cell,
                                                    std::size_t line) {
    auto v = read_value(cell, names_[asset]);
    if (!v) return std::unexpected(std::move(v.error()));
    Series& s = series_[asset];
    // Times must strictly increase within an asset so that asset_value can binary-search. An equal
    // time is rejected as well, and the message quotes the line of the earlier observation.
    if (!s.times.empty() && ts <= s.times.back())
        return std::unexpected("time " + time_text(ts) + " for asset '" + names_[asset] +
                               "' is not after its previous observation at " + time_text(s.times.back()) +
                               " (line " + std::to_string(s.last_line) + "); times must increase within an asset");
    // first_line is kept for the message given when a lookup falls before the first observation.
    if (s.times.empty()) s.first_line = line;
    s.last_line = line;
    s.times.push_back(ts);
    s.values.push_back(*v);
    return {};
}

std::expected<void, CsvError> TsDataCSV::parse(std::string& text, util::CancelTicker& ticker) {
    // line counts every line read so far, blank ones included, so messages give the file's own
    // line numbers.
    std::size_t line = 0;
    const auto fail = [&](std::string message) { return std::unexpected(CsvError{path_, 0, line, std::move(message)}); };

    char* p = text.data();
    char* const end = p + text.size();
    // A leading three-byte mark is skipped so that it does not become part of the first header
    // cell.
    if (text.starts_with("\xEF\xBB\xBF")) p += 3;
    // Old Mac files end their lines with CR alone: those CRs are line breaks.
    for (char* r = static_cast<char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p))); r;
         r = r + 1 == end ? nullptr : static_cast<char*>(std::memchr(r + 1, '\r', static_cast<std::size_t>(end - r - 1))))
        if (r + 1 == end || r[1] != '\n') *r = '\n';

    // The next line that is not blank, without its line break; false at the end.
    char* b = nullptr;
    char* e = nullptr;
    const auto next_line = [&]() {
        while (p != end) {
            ++line;
            b = p;
            char* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            e = nl ? nl : end;
            p = nl ? nl + 1 : end;
            // A CR left just before an LF, as in a CRLF break, is trimmed.
            if (e != b && e[-1] == '\r') --e;
            // Lines of only spaces and tabs are skipped, but they are still counted in line.
            if (std::any_of(b, e, [](char c) { return !is_space(c); })) return true;
        }
        return false;
    };

    std::vector<std::string_view> cells;
    if (!next_line()) {
        // An empty or all-blank file is a whole-file fault, so line is reset to 0.
        line = 0;
        return fail("the file is empty; expected a header line such as time,asset,value");
    }
    if (auto ok = split_cells(b, e, cells); !ok) return fail(std::move(ok.error()));
    // On success split_cells gives at least one cell, so cells[0] exists. The match is exact and
    // case-sensitive.
    if (cells[0] != "time") return fail("the header must start with a \"time\" column, found " + shown(cells[0]));
    // Only exactly time,asset,value selects the long form. Any other header is wide:
    // time,asset,value,extra names three wide assets called asset, value and extra.
    const bool long_form = cells.size() == 3 && cells[1] == "asset" && cells[2] == "value";
    const std::size_t width = cells.size();
    if (!long_form) {
        if (width < 2) return fail("the header names no asset after \"time\"");
        for (std::size_t c = 1; c < width; ++c) {
            if (cells[c].empty()) return fail("header column " + std::to_string(c + 1) + " has no asset name");
            // Columns are counted from 1, with time in column 1, so asset index i sits in column i
            // + 2. The header time,A,B,A reports columns 2 and 4.
            if (auto seen = index_.find(cells[c]); seen != index_.end())
                return fail("asset '" + std::string(cells[c]) + "' appears twice in the header (columns " +
                            std::to_string(seen->second + 2) + " and " + std::to_string(c + 1) + ")");
            add_asset(cells[c]);
        }
    }

    std::size_t last = 0;  // the previous row's asset, to skip most lookups in the long form
    while (next_line()) {
        // one unit of work per byte of the line and its break
        if (ticker.tick(static_cast<std::uint64_t>(p - b))) return fail(cancelled_text);
        if (auto ok = split_cells(b, e, cells); !ok) return fail(std::move(ok.error()));
        if (cells.size() != width)
            return fail("expected " + std::to_string(width) + " cells as in the header, found " +
                        std::to_string(cells.size()));
        auto ts = read_time(cells[0]);
        if (!ts) return fail(std::move(ts.error()));
        if (long_form) {
            const std::string_view name = cells[1];
            if (name.empty()) return fail("the asset name is empty");
            // names_.empty() guards names_[last] before any asset exists. A run of rows for one
            // asset skips the hash lookup.
            if (names_.empty() || names_[last] != name) {
                auto found = index_.find(name);
                // In the long form a name is added the first time it appears.
                last = found != index_.end() ? found->second : add_asset(name);
            }
            if (cells[2].empty()) return fail("the value for asset '" + names_[last] + "' is empty");
            if (auto ok = observe(last, *ts, cells[2], line); !ok) return fail(std::move(ok.error()));
        } else {
            for (std::size_t c = 1; c < width; ++c) {
                if (cells[c].empty()) continue;
                // Column c holds asset c - 1, because the header added the assets in column order.
                if (auto ok = observe(c - 1, *ts, cells[c], line); !ok) return fail(std::move(ok.error()));
            }
        }
    }
    return {};
}

std::expected<TsDataCSV, CsvError> TsDataCSV::load(const std::string& path, std::string base,
                                                   util::CancelCheck* cancel) {
    util::CancelTicker ticker(cancel);
    auto text = read_file(path, ticker);
    if (!text) return std::unexpected(std::move(text.error()));
    // The text is parsed in place, since the cells point into it. After that only the parsed
    // series are kept.
    TsDataCSV data(path, std::move(base));
    if (auto ok = data.parse(*text, ticker); !ok) return std::unexpected(std::move(ok.error()));
    return data;
}

std::string TsDataCSV::asset_list() const {
    if (names_.empty()) return "which has no assets";
    std::string out = "which has ";
    const std::size_t n = std::min(names_.size(), max_listed_assets);
    // At most 10 names are listed: 13 assets give the first 10 followed by " and 3 more".
    for (std::size_t i = 0; i < n; ++i) out += (i ? ", '" : "'") + names_[i] + "'";
    if (names_.size() > n) out += " and " + std::to_string(names_.size() - n) + " more";
    return out;
}

std::expected<double, model::ModelError> TsDataCSV::asset_value(const std::string& name, std::int64_t ts) const {
    // The base asset is checked first and is worth 1 at every time, even when the file also has a
    // series under that name.
    if (name == base_) return 1.0;
    const auto found = index_.find(name);
    if (found == index_.end())
        return std::unexpected(
            model::ModelError::message("asset '" + name + "' is not in '" + path_ + "', " + asset_list()));
    const Series& s = series_[found->second];
    // upper_bound finds the first time after ts, so the entry before it is the last observation at
    // or before ts. For times 10, 20, 30 and ts 25 it points at 30, which gives the value at 20.
    // For ts 5 it points at the first entry, so there is no value.
    const auto after = std::upper_bound(s.times.begin(), s.times.end(), ts);
    if (after == s.times.begin()) {
        std::string text = "asset '" + name + "' has no value at " + time_text(ts) + " in '" + path_ + "': ";
        if (s.times.empty()) return std::unexpected(model::ModelError::message(text + "it has no observations"));
        return std::unexpected(model::ModelError::message(text + "its first observation is at " +
                                                          time_text(s.times.front()) + " (line " +
                                                          std::to_string(s.first_line) + ")"));
    }
    return s.values[static_cast<std::size_t>(after - s.times.begin()) - 1];
}

}  // namespace tamrix::hist
