/*
 * Computes nearest-rank percentiles of latency samples, checks whether a quantile has enough
 * samples above it, and writes per-request rows as a CSV file. percentile and enoughSamplesFor
 * share rankOf, so both agree on which sample is the quantile. writeSamplesCsv quotes text fields
 * with csvField and formats times with number, which leaves NaN times empty.
 */
#include "LatencySamples.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace e2e {

namespace {

// Ranks at or below this much above an integer count as that integer: 0.99 * 100 is
// 99.00000000000001 in binary floating point and must still be rank 99.
constexpr double kRankSlack = 1e-9;

std::size_t rankOf(std::size_t count, double p)
{
    // p is clamped to [0, 1] and then scaled. For 100 samples at p 0.99 this gives
    // ceil(99.00000000000001 - 1e-9) = 99, and for 4 samples at p 0.5 it gives rank 2.
    const double rank = std::ceil(std::clamp(p, 0.0, 1.0) * double(count) - kRankSlack);
    // The rank is forced into 1..count, so p 0 still picks the first sample. Both callers rule out
    // a count of 0 before reaching this.
    return std::clamp<std::size_t>(std::size_t(std::max(rank, 1.0)), 1, count);
}

std::string number(double ms)
{
    // NaN marks an unmeasured time and becomes an empty field. Three decimals in ms give
    // microsecond resolution, so 0.0126 prints as 0.013.
    if (std::isnan(ms)) {
        return {};
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", ms);
    return text;
}

}  // namespace

double percentile(std::vector<double> samples, double p)
{
    if (samples.empty()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // Ranks are 1-based and indexes 0-based. nth_element reorders only this by-value copy, placing
    // the index-th smallest value at index without fully sorting.
    const std::size_t index = rankOf(samples.size(), p) - 1;
    std::nth_element(samples.begin(), samples.begin() + std::ptrdiff_t(index), samples.end());
    return samples[index];
}

bool enoughSamplesFor(std::size_t count, double p, std::size_t minAbove)
{
    // The samples above the quantile are count minus its rank, and the rank never exceeds count.
    // 1000 samples at p 0.99 give rank 990, leaving 10 above; 999 give ceil(989.01) = 990, leaving
    // 9 above.
    return count > 0 && count - rankOf(count, p) >= minAbove;
}

std::string csvField(const std::string &text)
{
    // A field with no comma, quote, CR or LF passes through unchanged, and so does the empty
    // string.
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c;
        // Each embedded quote is doubled inside the surrounding quotes.
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + '"';
}

bool writeSamplesCsv(const std::string &path, const std::vector<SampleRow> &rows,
                     std::string *error)
{
    std::FILE *file = std::fopen(path.c_str(), "w");
    if (!file) {
        if (error) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
        }
        return false;
    }
    // The column order here must match the order in which each row line below is built.
    std::fputs("method,model,index,host_write_ms,tick_wait_ms,runner_ms,host_read_ms,total_ms\n",
               file);
    for (const SampleRow &r : rows) {
        const std::string line = csvField(r.method) + ',' + csvField(r.model) + ',' +
                                 std::to_string(r.index) + ',' + number(r.hostWriteMs) + ',' +
                                 number(r.tickWaitMs) + ',' + number(r.runnerMs) + ',' +
                                 number(r.hostReadMs) + ',' + number(r.totalMs) + '\n';
        std::fputs(line.c_str(), file);
    }
    // ferror is read before fclose, because the stream cannot be queried once closed. A failure in
    // any buffered fputs or in the final flush done by fclose makes the call return false.
    const bool written = std::ferror(file) == 0;
    if (std::fclose(file) != 0 || !written) {
        if (error) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
        }
        return false;
    }
    return true;
}

}  // namespace e2e
