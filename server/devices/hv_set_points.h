#pragma once

// The rules a high-voltage channel set-point must pass before it reaches the supply,
// whoever writes it: a client through the HV block, or the configuration file (at
// start-up and at every edit). One table, so the two can never disagree.
//
// Threads: whichever thread may call the board (the main thread today).

#include <QString>

class Board;

namespace hv_set_points {

struct Rule
{
    const char* name;
    bool binary;               // 0 or 1; otherwise any number from the minimum up
    bool above_minimum;        // the minimum 0 itself is refused
    const char* board_maximum; // board parameter that bounds the value, or null
};

// The rule of a set-point name ("v_set", "i_set", ...), or null.
const Rule* Find(const QString& name);

// The rule of a channel query path "channels_config\Channel<N>\<name>", or null for any
// other path (those carry no set-point rule).
const Rule* ForPath(const QString& path);

// Why `value` may not be written under `rule` on `board`; empty when it may. A maximum
// the board does not report bounds nothing.
QString Refusal(Board& board, const Rule& rule, double value);

} // namespace hv_set_points
