#pragma once

// The server's log areas. Each line goes to the category of the area it concerns, so
// QT_LOGGING_RULES can silence or detail one area, e.g.
//   QT_LOGGING_RULES="orvane.network.debug=true;orvane.boards.info=false"
// The line texts are the same as without categories: main() sets the message pattern to
// the bare message (QT_MESSAGE_PATTERN="%{category}: %{message}" shows the area).

#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>

Q_DECLARE_LOGGING_CATEGORY(lcPlugins)   // "orvane.plugins": finding and loading board plugins
// "orvane.boards": the server's start and stop, opening, configuring and reading boards
Q_DECLARE_LOGGING_CATEGORY(lcBoards)
Q_DECLARE_LOGGING_CATEGORY(lcChain)     // "orvane.chain": processing blocks, pins, configuration
Q_DECLARE_LOGGING_CATEGORY(lcNetwork)   // "orvane.network": WebSocket and HTTP front
Q_DECLARE_LOGGING_CATEGORY(lcRecording) // "orvane.recording": runs, recorders, their files
Q_DECLARE_LOGGING_CATEGORY(lcHv)        // "orvane.hv": high voltage
Q_DECLARE_LOGGING_CATEGORY(lcAlarms)    // "orvane.alarms": alarms raised and cleared

namespace logging {

constexpr qint64 kLogFileBytes = qint64(10) << 20;
constexpr int kLogFilesKept = 5;

// Every log line from now on also goes to `path` (appended), besides where it went
// before (standard error). A line is "<UTC time> <level> <category>: <message>". When
// the file reaches max_bytes it becomes path.1 (path.1 becomes path.2, and so on) and a
// new file starts; `kept` files are kept in all (path and path.1 .. path.<kept-1>).
// False, with the reason in *error, when the file cannot be opened; nothing changes then.
// Any thread; a second call replaces the first file.
bool StartLogFile(const QString& path, qint64 max_bytes = kLogFileBytes, int kept = kLogFilesKept,
                  QString* error = nullptr);
// Closes the file and restores the handler that was there before StartLogFile.
void StopLogFile();

// What the process writes to standard output from now on (the board plugins' plain
// lines) is logged under "orvane.plugins", one log line per text line, so it reaches
// the console, the journal and the log file with the rest. One thread reads a pipe that
// takes the place of standard output. Call once the command line is parsed (help and
// version still print to the terminal). False, with standard output left as it was,
// when the pipe cannot be made.
bool CaptureStandardOutput();
// Puts standard output back and ends the reading thread once it has logged everything
// written before the call.
void StopCapturingStandardOutput();

} // namespace logging
