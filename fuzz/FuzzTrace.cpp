// Light trace files of any content, through the light sources' parser. An accepted trace has rows
// in strictly increasing time with finite, non-negative values; a refused one names a line of
// the file with a one-line message; CRLF line ends read as LF ones; the level lookup only
// ever answers with a row's level.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "TraceParser.h"

namespace {

int lineCount(std::string_view text) {
    int lines = 0;
    for (size_t start = 0; start < text.size(); ++lines) {
        const size_t end = text.find('\n', start);
        start = end == std::string_view::npos ? text.size() : end + 1;
    }
    return lines;
}

void checkOneLine(const std::string& message) {
    if (message.empty()) std::abort();
    for (const char c : message) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<alslight::TracePoint> points;
    alslight::TraceError error;
    const int result = alslight::parseTrace(text, &points, &error);
    if (result == 0) {
        if (points.empty()) std::abort();
        for (size_t i = 0; i < points.size(); ++i) {
            const alslight::TracePoint& p = points[i];
            if (!std::isfinite(p.timeMs) || !std::isfinite(p.lux)) std::abort();
            if (p.timeMs < 0 || p.lux < 0) std::abort();
            if (i > 0 && !(p.timeMs > points[i - 1].timeMs)) std::abort();
        }
        // Probes before, at, between and after the rows.
        const double probes[] = {points.front().timeMs - 1, points.front().timeMs,
                                 (points.front().timeMs + points.back().timeMs) / 2,
                                 points.back().timeMs, points.back().timeMs + 1};
        for (const double t : probes) {
            const double level = alslight::traceLevelAt(points, t);
            bool fromARow = false;
            for (const alslight::TracePoint& p : points) fromARow = fromARow || p.lux == level;
            if (!fromARow) std::abort();
        }
        if (alslight::traceLevelAt(points, points.front().timeMs - 1) != points.front().lux) {
            std::abort();
        }
    } else {
        if (result != -1) std::abort();
        if (error.line < 0 || error.line > lineCount(text)) std::abort();
        checkOneLine(error.message);
    }

    // The same file with CRLF line ends.
    if (text.find('\r') == std::string_view::npos && text.find('\n') != std::string_view::npos) {
        std::string crlf;
        for (const char c : text) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        std::vector<alslight::TracePoint> again;
        alslight::TraceError againError;
        if (alslight::parseTrace(crlf, &again, &againError) != result) std::abort();
        if (result == 0) {
            if (again.size() != points.size()) std::abort();
            for (size_t i = 0; i < again.size(); ++i) {
                if (again[i].timeMs != points[i].timeMs || again[i].lux != points[i].lux) {
                    std::abort();
                }
            }
        } else if (againError.line != error.line) {
            std::abort();
        }
    }
    return 0;
}
