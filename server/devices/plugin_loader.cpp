/*
 * Scans one folder for shared libraries with the platform's suffix. It loads those whose names
 * start with "Varkos2" or "libVarkos2" into a list kept for the life of the process. It picks a
 * board's library by comparing lower-cased base names, and a name that more than one file matches
 * selects none. The process-wide instance reads the "boards" folder beside the executable.
 */
#include "devices/plugin_loader.h"
#include "logging.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

namespace {

// Shared libraries carry the platform's suffix; the prefixes and base-name rule are the same
// everywhere.
#if defined(Q_OS_WIN)
const char* const kLibraryPattern = "*.dll";
#elif defined(Q_OS_MACOS)
const char* const kLibraryPattern = "*.dylib";
#else
const char* const kLibraryPattern = "*.so";
#endif

}  // namespace

PluginLoader& PluginLoader::Instance()
{
    // Lives until the process ends, like the libraries it holds.
    static PluginLoader* const instance =
        new PluginLoader(QCoreApplication::applicationDirPath() + QLatin1String("/boards/"));
    return *instance;
}

PluginLoader::PluginLoader(const QString& folder) : folder_(folder) {}

PluginLoader::~PluginLoader()
{
    // Deleting a QLibrary does not unload it.
    qDeleteAll(plugins_);
}

void PluginLoader::LoadPlugins()
{
    // Set before the scan, so a second call does nothing even when the first one loaded no file.
    if (loaded_)
        return;
    loaded_ = true;
    const QDir dir(folder_);
    const QStringList files =
        dir.entryList(QStringList{QLatin1String(kLibraryPattern)}, QDir::Files, QDir::Unsorted);
    for (const QString& file_name : files) {
        if (!file_name.startsWith(QLatin1String("Varkos2")) &&
            !file_name.startsWith(QLatin1String("libVarkos2")))
            continue;
        // An absolute path keeps QLibrary from trying other names when this one fails.
        auto* library = new QLibrary(QFileInfo(folder_ + QLatin1Char('/') + file_name).absoluteFilePath());
        if (!library->load()) {
            qCWarning(lcPlugins) << "Unable to load plugin: " << file_name;
            qCWarning(lcPlugins) << "Error:  " << library->errorString();
            qCWarning(lcPlugins) << "Execution terminated";
            // The library object that failed is deleted, and the scan goes on with the next file.
            delete library;
            continue;
        }
        plugins_.append(library);
    }
}

QString PluginLoader::BaseName(const QString& file_name)
{
    return QFileInfo(file_name).baseName().toLower();
}

PluginSelection PluginLoader::SelectPlugin(const QString& board_plugin) const
{
    PluginSelection selection;
    const QString wanted = board_plugin.toLower();
    for (QLibrary* library : plugins_) {
        const QString base = BaseName(library->fileName());
        if (base != wanted)
            continue;
        ++selection.matches;
        // The first match is kept while the loop goes on counting. Example: "Varkos2_HV.so" and
        // "Varkos2_HV.old.so" both give "varkos2_hv", so matches becomes 2.
        if (selection.matches == 1) {
            selection.library = library;
            selection.base_name = base;
        }
    }
    // With no match or several, both fields are reset, so matches alone tells the caller what
    // happened.
    if (selection.matches != 1) {
        selection.library = nullptr;
        selection.base_name.clear();
    }
    return selection;
}
