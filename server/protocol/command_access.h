#pragma once

#include <QByteArray>
#include <QString>

#include "protocol/command_table.h"

// Which client messages change the state of the server (acquisition, recording, high
// voltage with its per-channel switches, set-points and trip reset, run control, reset,
// every set_* command) and so need the control token when
// one is configured. Decided here, in one place, for every route.
namespace protocol {

// The reply to a state-changing message from a connection without a valid token.
extern const char* const kNotAuthorized; // [{"response": false, "reason": "not authorized"}]

// True when `message` may change state. Blocks read their command from the top-level
// "cmd" (commands, dumper, oscilloscope) or from the "cmd" of any element of "args"
// (the query_by_json blocks and hv); every such command is looked at. A message is a
// read only when each command it carries is a known read; an unknown command counts as
// state-changing. Text that is not a JSON object carries no command (no block acts on it);
// an object with a key repeated counts as state-changing.
bool ChangesState(const QByteArray& utf8);
bool ChangesState(const QString& message);
// The same for a message parsed already (an invalid one carries no command).
bool ChangesState(const Message& message);

// True for the commands that only read ("get_data", "data_get_status", "get_run_info",
// "get_counters", "get_all_ch_values", "require_data", "get_state", "get_rate_history",
// "list_runs", "get_settings_changes", "get_run_summary", "get_run_histogram").
bool IsReadCommand(const QString& cmd);

} // namespace protocol
