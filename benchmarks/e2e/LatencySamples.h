#pragma once

// Per-request samples of the end-to-end benchmark: percentiles and the CSV file that the
// latency picture is drawn from.

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace e2e {

// The p-quantile (0 <= p <= 1) by the nearest-rank rule: the smallest sample such that at least
// a share p of all samples is at or below it (p 0 gives the smallest, p 1 the largest). NaN when
// there are no samples.
double percentile(std::vector<double> samples, double p);

// True when at least `minAbove` samples lie above the p-quantile of `count` samples, so that the
// quantile does not rest on a handful of the slowest requests.
bool enoughSamplesFor(std::size_t count, double p, std::size_t minAbove = 10);

inline constexpr double kNotMeasured = std::numeric_limits<double>::quiet_NaN();

// One request (or one direct model run) in the CSV; a time that was not measured is NaN and
// written as an empty field.
struct SampleRow
{
    std::string method;  // "DCAE", "VOCODER_fp16", "HEARTBEAT", ...
    std::string model;   // "representative", "near-zero", "direct", "none"
    std::size_t index = 0;
    double hostWriteMs =
        kNotMeasured;  // start until the request was posted (inputs written, message sent)
    double tickWaitMs = kNotMeasured;  // posted until the runner took it
    double runnerMs = kNotMeasured;    // taken until the runner posted its reply
    double hostReadMs = kNotMeasured;  // reply posted until the host had it, output copied
    double totalMs = kNotMeasured;  // the whole request as the host sees it (a direct run: the run)
};

// One field as RFC 4180 wants it: quoted (with quotes doubled) when it holds a comma, a quote or
// a line break.
std::string csvField(const std::string &text);

// Writes a header line and one line per row, times in ms with microsecond resolution. False,
// with `error` set, when the file cannot be written.
bool writeSamplesCsv(const std::string &path, const std::vector<SampleRow> &rows,
                     std::string *error);

}  // namespace e2e
