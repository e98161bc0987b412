// The benchmarks' figures: the machine they were taken on, their percentiles, and their
// machine-readable form for bench/run: given --csv FILE, a benchmark also writes every figure
// it prints as one line "name,value,unit,samples".
#pragma once

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// "CPU model, N cores, Linux release", from /proc/cpuinfo and uname.
inline std::string MachineDescription() {
    std::string cpu = "unknown CPU";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);)
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    utsname system{};
    uname(&system);
    return cpu + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, Linux " +
           system.release;
}

// The p-th percentile (0 to 100) of the values, by nearest rank; nothing for no values.
template <typename T> T Percentile(std::vector<T> values, double p) {
    if (values.empty())
        return T{};
    std::sort(values.begin(), values.end());
    const auto i =
        static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

inline std::FILE* figureFile = nullptr;

// False when the file cannot be written.
inline bool OpenFigures(const std::string& path) {
    figureFile = std::fopen(path.c_str(), "w");
    return figureFile != nullptr;
}

// Nothing happens without an open file. A comma in a name or unit becomes a semicolon. Values
// keep the digits a measurement can mean: none from 100 up, one from 10, else up to three.
inline void Figure(std::string name, double value, std::string unit, std::size_t samples) {
    if (!figureFile)
        return;
    for (std::string* text : {&name, &unit})
        for (char& c : *text)
            if (c == ',')
                c = ';';
    const double size = value < 0 ? -value : value;
    char number[64];
    std::snprintf(number, sizeof number, "%.*f", size >= 100 ? 0 : size >= 10 ? 1 : 3, value);
    std::string shown = number;
    if (shown.find('.') != std::string::npos) {
        shown.erase(shown.find_last_not_of('0') + 1);
        if (shown.back() == '.')
            shown.pop_back();
    }
    std::fprintf(figureFile, "%s,%s,%s,%zu\n", name.c_str(), shown.c_str(), unit.c_str(), samples);
    std::fflush(figureFile);
}

inline void CloseFigures() {
    if (figureFile)
        std::fclose(figureFile);
    figureFile = nullptr;
}
