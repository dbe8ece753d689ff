#include "MonitorTestSupport.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace alsmontest {

namespace fs = std::filesystem;

RunResult runMonitor(const std::vector<std::string>& args, double timeoutS) {
    return runProgram(ALS_MONITOR_PATH, args, timeoutS);
}

namespace {

bool parseWith(const std::regex& pattern, const std::vector<std::string>& lines,
               std::vector<Reading>* readings) {
    readings->clear();
    for (const std::string& line : lines) {
        std::smatch m;
        if (!std::regex_match(line, m, pattern)) return false;
        readings->push_back({std::stod(m[1]), std::stoi(m[2])});
    }
    return true;
}

}  // namespace

bool parseTextReadings(const std::vector<std::string>& lines, std::vector<Reading>* readings) {
    static const std::regex pattern(R"( *(\d+\.\d{3}) s +(-?\d+) lux)");
    return parseWith(pattern, lines, readings);
}

bool parseCsvReadings(const std::vector<std::string>& lines, std::vector<Reading>* readings) {
    if (lines.empty() || lines.front() != "time_s,lux") return false;
    static const std::regex pattern(R"((\d+\.\d{3}),(-?\d+))");
    return parseWith(pattern, std::vector<std::string>(lines.begin() + 1, lines.end()), readings);
}

bool parseJsonlReadings(const std::vector<std::string>& lines, std::vector<Reading>* readings) {
    static const std::regex pattern(R"(\{"time_s":(\d+\.\d{3}),"lux":(-?\d+)\})");
    return parseWith(pattern, lines, readings);
}

std::optional<Summary> findSummary(const std::string& err) {
    static const std::regex pattern(
            R"(als-monitor summary: (\d+) readings?, (?:min (-?\d+) lux, max (-?\d+) lux|no level), (\d+) reconnections? \((.*)\))");
    std::optional<Summary> found;
    for (const std::string& line : ownLines(err)) {
        std::smatch m;
        if (!std::regex_match(line, m, pattern)) continue;
        if (found) return std::nullopt;  // more than one
        Summary s;
        s.readings = std::stoi(m[1]);
        if (m[2].matched) s.minLux = std::stoi(m[2]);
        if (m[3].matched) s.maxLux = std::stoi(m[3]);
        s.reconnections = std::stoi(m[4]);
        s.reason = m[5];
        found = s;
    }
    return found;
}

std::vector<std::string> ownLines(const std::string& text) {
    // liblog on the host: "<tag> <priority letter> <date> <time> <pid> <tid> <message>".
    static const std::regex logLine(R"(\S+ [VDIWEF] \d\d-\d\d \d\d:\d\d:\d\d .*)");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (!std::regex_match(line, logLine)) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "als-monitor-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) mPath = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!mPath.empty()) fs::remove_all(mPath, ignored);
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
    const fs::path full = fs::path(mPath) / relative;
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full.string();
}

void TempDir::replace(const std::string& relative, const std::string& content) const {
    const fs::path full = fs::path(mPath) / relative;
    const fs::path next = full.string() + ".next";
    std::ofstream(next, std::ios::binary) << content;
    fs::rename(next, full);
}

}  // namespace alsmontest
