/*
 * Runs als-monitor for the tests and turns what it printed into values they can compare. Readings
 * from standard output go through one strict line loop, which the text, CSV and JSON parsers
 * share, each bringing its own sscanf pattern; one line that does not fit fails the whole parse.
 * Standard error is split into lines and sorted by shape into liblog's lines and the program's
 * own, and the summary is looked for among the latter. Nothing is kept between calls.
 */
#include "MonitorTestSupport.h"

#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace alsmontest {

namespace fs = std::filesystem;

RunResult runMonitor(const std::vector<std::string>& args, double timeoutS) {
    return runProgram(ALS_MONITOR_PATH, args, timeoutS);
}

namespace {

// Scans one line for a time and a level, storing how much of it was used.
using Scan = int (*)(const char* line, double* timeS, int* lux, int* used);

// Parses every line with `scan`; a line must be used up to its end, with three decimals in
// its time.
bool parseWith(Scan scan, const std::vector<std::string>& lines, std::vector<Reading>* readings) {
    readings->clear();
    for (const std::string& line : lines) {
        double timeS = 0;
        // sscanf stores `used` only if it gets as far as %n. For "0.200 s 5 lumen" it still
        // returns 2, but stops at the "m", so `used` stays -1 and cannot equal the line's length.
        int lux = 0, used = -1;
        if (scan(line.c_str(), &timeS, &lux, &used) != 2 || used != static_cast<int>(line.size())) {
            return false;
        }
        const size_t point = line.find('.');
        // In "0.200 s 42 lux" the point is at 1: index 4 must be a digit and index 5 must not be,
        // which refuses both "0.20" and "0.2000". The length test comes first so that neither
        // index runs past the end.
        if (point == std::string::npos || point + 4 > line.size() ||
            !std::isdigit(static_cast<unsigned char>(line[point + 3])) ||
            std::isdigit(static_cast<unsigned char>(line[point + 4]))) {
            return false;
        }
        readings->push_back({timeS, lux});
    }
    return true;
}

// Consumes `word` at the front of `text`.
bool take(std::string_view* text, std::string_view word) {
    // On a mismatch the text is left as it was, so a caller can try another word at the same
    // place. substr shortens itself to what is there, so a short text is simply unequal.
    if (text->substr(0, word.size()) != word) return false;
    text->remove_prefix(word.size());
    return true;
}

bool takeInt(std::string_view* text, int* value) {
    // strtol needs a terminated string, which a view does not promise, hence the copy of the next
    // few characters.
    const std::string copy(text->substr(0, 16));
    char* end = nullptr;
    const long v = std::strtol(copy.c_str(), &end, 10);
    // strtol leaves `end` at the start when it finds no number; nothing is consumed then.
    if (end == copy.c_str()) return false;
    *value = static_cast<int>(v);
    text->remove_prefix(static_cast<size_t>(end - copy.c_str()));
    return true;
}

bool isLogLine(std::string_view line) {
    // liblog on the host: "<tag> <priority letter> MM-DD hh:mm:ss <pid> <tid> <message>".
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) return false;
    const std::string_view rest = line.substr(space + 1);
    // P stands for a priority letter, d for a digit, and any other character for itself. The
    // process and thread numbers and the message after it are not checked.
    const char* const shape = "P dd-dd dd:dd:dd ";
    if (rest.size() < std::strlen(shape)) return false;
    for (size_t i = 0; shape[i] != '\0'; ++i) {
        const char c = rest[i];
        const bool ok = shape[i] == 'P'   ? std::strchr("VDIWEF", c) != nullptr
                        : shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0
                                          : c == shape[i];
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool parseTextReadings(const std::vector<std::string>& lines, std::vector<Reading>* readings) {
    return parseWith([](const char* line, double* t, int* lux,
                        int* used) { return std::sscanf(line, "%lf s %d lux%n", t, lux, used); },
                     lines, readings);
}

bool parseCsvReadings(const std::vector<std::string>& lines, std::vector<Reading>* readings) {
    // The header is required even when no readings follow: a header alone parses to an empty list,
    // but empty output fails.
    if (lines.empty() || lines.front() != "time_s,lux") return false;
    return parseWith([](const char* line, double* t, int* lux,
                        int* used) { return std::sscanf(line, "%lf,%d%n", t, lux, used); },
                     std::vector<std::string>(lines.begin() + 1, lines.end()), readings);
}

bool parseJsonlReadings(const std::vector<std::string>& lines, std::vector<Reading>* readings) {
    return parseWith(
            [](const char* line, double* t, int* lux, int* used) {
                return std::sscanf(line, "{\"time_s\":%lf,\"lux\":%d}%n", t, lux, used);
            },
            lines, readings);
}

std::optional<Summary> findSummary(const std::string& err) {
    std::optional<Summary> found;
    for (const std::string& line : ownLines(err)) {
        std::string_view text = line;
        Summary s;
        if (!take(&text, "als-monitor summary: ") || !takeInt(&text, &s.readings) ||
            !take(&text, " reading")) {
            continue;
        }
        // The result is ignored on purpose: the plural "s" is optional, so "1 reading" and "7
        // readings" both pass.
        take(&text, "s");
        if (!take(&text, ", ")) continue;
        int low = 0, high = 0;
        if (take(&text, "min ")) {
            if (!takeInt(&text, &low) || !take(&text, " lux, max ") || !takeInt(&text, &high) ||
                !take(&text, " lux")) {
                continue;
            }
            s.minLux = low;
            s.maxLux = high;
        } else if (!take(&text, "no level")) {
            continue;
        }
        // A client of a daemon counts no reconnections: the part is left out.
        if (take(&text, ", ")) {
            if (!takeInt(&text, &s.reconnections) || !take(&text, " reconnection")) continue;
            take(&text, "s");
        }
        if (!take(&text, " (") || text.empty() || text.back() != ')') continue;
        // Drops the final bracket checked above; brackets inside the reason are kept.
        s.reason = std::string(text.substr(0, text.size() - 1));
        if (found) return std::nullopt;  // more than one
        found = s;
    }
    return found;
}

namespace {

// Calls `use` with each line of `text`.
template <typename Use>
void eachLine(const std::string& text, Use use) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        use(text.substr(start, end - start));
        // Steps over the newline. A last line without one is still delivered, a newline at the end
        // adds no empty line, and blank lines in between are passed on as empty.
        start = end + 1;
    }
}

}  // namespace

std::vector<std::string> ownLines(const std::string& text) {
    std::vector<std::string> lines;
    eachLine(text, [&](const std::string& line) {
        if (!isLogLine(line)) lines.push_back(line);
    });
    return lines;
}

std::vector<LogLine> logLines(const std::string& text) {
    std::vector<LogLine> lines;
    eachLine(text, [&](const std::string& line) {
        // The priority letter follows the first space; isLogLine has made sure that both are
        // there.
        if (isLogLine(line)) lines.push_back({line[line.find(' ') + 1], line});
    });
    return lines;
}

std::string withoutEmulatorsGivenBack(const std::string& out, int level) {
    if (getenv("ALS_EMULATOR") == nullptr) return out;
    const std::string tail = "," + std::to_string(level);
    std::string kept;
    eachLine(out, [&](const std::string& line) {
        // Matches a whole row of a time and this level. For level 5, "0.200,5" has its first
        // character that is neither digit nor point at index 5, just where ",5" begins, so it is
        // dropped; "0.200,15" is kept.
        const bool givenBack = line.size() > tail.size() &&
                               line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
                               line.find_first_not_of("0123456789.") == line.size() - tail.size();
        if (!givenBack) kept += line + "\n";
    });
    return kept;
}

}  // namespace alsmontest
