#pragma once

// Board settings that operators change while the server runs (a high-voltage set-point
// from the page, a threshold from a client) outlive a restart. Each change is kept in
// the state file "operator_settings.json" in the storage folder:
//
//   {"version": 1,
//    "settings": [{"board": "M2270H_0", "path": "channels_config\\Channel0\\v_set",
//                  "value": "950", "time": "2026-12-12T10:00:00.123Z",
//                  "client": "192.168.1.20"}, ...]}
//
// one entry per board and query path, the latest change of it, written whole through a
// temporary file. At start-up the saved values are written over the configuration's, one
// log line each. Switches are not settings: a path ending in "enable" is never written
// back, so every high-voltage channel starts off whatever was on before; set-points pass
// the same rules as a client's (hv_set_points.h). A state file that does not parse is
// logged and renamed aside ("operator_settings.json.unreadable-<UTC time>"), and the server
// starts from the configuration alone.
//
// Threads: main thread only (start-up, block messages, the commands block).

#include <QString>

class Board;

namespace settings_store {

extern const char* const kFileName; // "operator_settings.json"

// Start-up: the store of `storage_folder`, read from its state file when there is one.
void Open(const QString& storage_folder);
// Start-up, after the board's configuration was applied: writes the saved settings of
// `board` (by name) to it; the number written.
int ApplySaved(Board& board);

// A setting a client changed: kept with the time and the client's address (ClientScope)
// and saved at once. False (logged) when the state file cannot be written.
bool Note(const QString& board, const QString& path, const QString& value);

// The client whose message is being handled, for Note(); set by the network front around
// each message. Empty outside one.
class ClientScope
{
public:
    explicit ClientScope(const QString& address);
    ~ClientScope();
    ClientScope(const ClientScope&) = delete;
    ClientScope& operator=(const ClientScope&) = delete;

private:
    QString m_previous;
};

// The client of the message being handled ("" outside one). A reply that comes later
// notes its change inside a ClientScope of this, taken when the message came in.
QString CurrentClient();

// The "get_settings_changes" reply against the configuration file `config_file`:
//   {"changes": [{"board", "path", "name", "channel" (or null), "configured" (the
//                 configuration's text, or null when it has none), "value", "time",
//                 "client"}, ...]}
// for every saved setting that differs from the configuration (numbers compared as
// numbers). With `with_configuration`, "configuration" adds the configuration with those
// values written back, without its secrets, for the operator to keep.
QString ChangesReply(const QString& config_file, bool with_configuration);

// Tests: forget the open store (no file is touched).
void CloseForTests();

} // namespace settings_store
