// Wall-clock helpers and console output shared by the QDC plugin's sources.
#pragma once

#include <cstdint>
#include <string>

namespace qdc {

// Seconds since 1970 and the current millisecond expressed in microseconds.
struct WallTime {
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
};

WallTime NowWallTime();

// 100 ns units since 1970-01-01 UTC.
uint64_t NowTicks100ns();

// Seconds from `from` to `to`; negative when the clock went backwards.
double SecondsBetween(const WallTime &from, const WallTime &to);

// One line on standard output, flushed at once (the line is written in one call
// so lines from different threads do not interleave).
void PrintLine(const std::string &line);

}  // namespace qdc
