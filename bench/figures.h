// The benchmarks' figures in machine-readable form, for bench/run: given --csv FILE, a
// benchmark also writes every figure it prints as one line "name,value,unit,samples".
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

inline std::FILE* figureFile = nullptr;

// False when the file cannot be written.
inline bool OpenFigures(const std::string& path) {
    figureFile = std::fopen(path.c_str(), "w");
    return figureFile != nullptr;
}

// Nothing happens without an open file. Names hold no commas; values keep up to three
// decimals, without trailing zeros.
inline void Figure(const std::string& name, double value, const std::string& unit,
                   std::size_t samples) {
    if (!figureFile)
        return;
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    std::string number = text;
    number.erase(number.find_last_not_of('0') + 1);
    if (number.back() == '.')
        number.pop_back();
    std::fprintf(figureFile, "%s,%s,%s,%zu\n", name.c_str(), number.c_str(), unit.c_str(), samples);
    std::fflush(figureFile);
}

inline void CloseFigures() {
    if (figureFile)
        std::fclose(figureFile);
    figureFile = nullptr;
}
