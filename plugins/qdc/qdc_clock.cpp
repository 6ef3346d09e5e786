/*
 * Reads the system clock either as a WallTime or as 100 ns ticks, subtracts WallTimes, and writes
 * console lines; the functions share no state.
 */
#include "qdc_clock.h"

#include <chrono>
#include <cstdio>

namespace qdc {

WallTime NowWallTime()
{
    using namespace std::chrono;
    const auto since_epoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    WallTime t;
    t.seconds = static_cast<uint32_t>(since_epoch / 1000);
    // Only milliseconds are kept, so microseconds is always a multiple of 1000: 1234567 ms gives
    // seconds 1234 and microseconds 567000.
    t.microseconds = static_cast<uint32_t>(since_epoch % 1000) * 1000u;
    return t;
}

uint64_t NowTicks100ns()
{
    using namespace std::chrono;
    using ticks = duration<int64_t, std::ratio<1, 10000000>>;
    return static_cast<uint64_t>(duration_cast<ticks>(system_clock::now().time_since_epoch()).count());
}

// From {10, 900000} to {11, 100000} gives 1 - 0.8 = 0.2 seconds.
double SecondsBetween(const WallTime &from, const WallTime &to)
{
    // Signed arithmetic: the microsecond part of `to` may be below that of `from`.
    return (static_cast<double>(to.seconds) - static_cast<double>(from.seconds)) +
           (static_cast<double>(to.microseconds) - static_cast<double>(from.microseconds)) / 1000000.0;
}

void PrintLine(const std::string &line)
{
    std::string text = line;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace qdc
