#pragma once

#include <QList>
#include <QString>

class QLibrary;

// Outcome of choosing the library for one "board_plugin" text.
struct PluginSelection
{
    int matches = 0;               // 0: none, 1: selected, >1: ambiguous
    QLibrary* library = nullptr;   // set only when matches == 1
    QString base_name;             // lower-cased base name of the selected file
};

// Board plugin libraries found beside the server program. Filled once at start-up; the
// libraries stay loaded (and listed) until the process ends.
class PluginLoader
{
public:
    // The process-wide loader reading <executable folder>/boards/. Never destroyed.
    static PluginLoader& Instance();

    // A loader for another folder (tests).
    explicit PluginLoader(const QString& folder);
    ~PluginLoader();
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    const QString& Folder() const { return folder_; }

    // Loads every "Varkos2*"/"libVarkos2*" shared library of the folder; a file that does not
    // load is logged and skipped. Only the first call does anything.
    void LoadPlugins();

    // Libraries whose lower-cased base name equals board_plugin lower-cased. Logs nothing.
    PluginSelection SelectPlugin(const QString& board_plugin) const;

    const QList<QLibrary*>& Plugins() const { return plugins_; }

    // "Varkos2_HV.old.so" -> "varkos2_hv": file name without folder, cut at the first dot.
    static QString BaseName(const QString& file_name);

private:
    QString folder_;
    QList<QLibrary*> plugins_;
    bool loaded_ = false;
};
