/*
 * Tests PluginLoader against a temporary plugin folder that each test fills with copies of one
 * real shared library under chosen names, plus text files and directories. Each test builds a
 * loader on that folder and calls LoadPlugins once or more, then inspects Plugins() and
 * SelectPlugin(). The tests pin down which names are loaded, how base names are lower-cased and
 * cut, how a selection reports zero, one or several matches, and what is logged when a file fails
 * to load.
 */
#include "devices/plugin_loader.h"
#include "log_capture.h"

#include <QDir>
#include <QFile>
#include <QLibrary>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Each test gets a fresh temporary directory, and plugins go into its "boards/" subfolder.
class PluginFolder : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // The trailing slash makes the paths built below plain concatenations.
    QString Folder() const { return m_dir.path() + QStringLiteral("/boards/"); }

    void AddPlugin(const QString& file_name)
    {
        // The folder is created only when a file is added, so a test that adds nothing sees a
        // folder that does not exist.
        QDir().mkpath(Folder());
        // The content is always the same built recorder library, so only the file name decides
        // whether the loader accepts it.
        ASSERT_TRUE(QFile::copy(QStringLiteral(RECORDER_PLUGIN), Folder() + file_name)) << qPrintable(file_name);
    }
    // A file with a plugin-like name but text content, so the loader finds it and then fails to
    // load it.
    void AddText(const QString& file_name)
    {
        QDir().mkpath(Folder());
        QFile f(Folder() + file_name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a shared library\n");
    }

    // Sorted so that comparisons do not depend on the order in which the loader found the files.
    static QStringList BaseNames(const PluginLoader& loader)
    {
        QStringList names;
        for (QLibrary* library : loader.Plugins())
            names << PluginLoader::BaseName(library->fileName());
        std::sort(names.begin(), names.end());
        return names;
    }

    QTemporaryDir m_dir;
};

TEST_F(PluginFolder, LoadsOnlyPrefixedSharedLibrariesAndSelectsByCaseInsensitiveBaseName)
{
    AddPlugin(QStringLiteral("Varkos2_Rec.so"));
    AddPlugin(QStringLiteral("libVarkos2_Rec.so"));
    AddPlugin(QStringLiteral("varkos2_lower.so"));   // prefix test is case-sensitive
    AddPlugin(QStringLiteral("Other.so"));
    AddPlugin(QStringLiteral("Varkos2_Text.txt"));   // not a shared-library name
    // A directory with a shared-library name, which the expected list below leaves out.
    QDir().mkpath(Folder() + QStringLiteral("Varkos2_Folder.so"));

    PluginLoader loader(Folder());
    // The capture starts after construction, so the empty check covers only LoadPlugins; skipped
    // names must produce no log output.
    LogCapture log;
    loader.LoadPlugins();
    EXPECT_TRUE(log.Take().isEmpty());
    // Only the two files that start with the case-sensitive prefix and end in ".so" are loaded,
    // and their base names come back lower-cased without the suffix.
    EXPECT_EQ(BaseNames(loader), (QStringList{QStringLiteral("libvarkos2_rec"), QStringLiteral("varkos2_rec")}));

    // When matches is 1, library must be non-null and its path must end with file_name; otherwise
    // library must be null and base_name empty.
    struct Row
    {
        const char* name;
        const char* board_plugin;
        int matches;
        const char* base_name;
        const char* file_name;
    };
    const Row rows[] = {
        {"same case", "Varkos2_Rec", 1, "varkos2_rec", "/Varkos2_Rec.so"},
        {"other case", "VARKOS2_REC", 1, "varkos2_rec", "/Varkos2_Rec.so"},
        {"lib prefix is part of the base name", "libVarkos2_Rec", 1, "libvarkos2_rec", "/libVarkos2_Rec.so"},
        {"lower-case prefix never loaded", "varkos2_lower", 0, "", ""},
        {"unprefixed file never loaded", "Other", 0, "", ""},
        {"suffix is not part of the name", "Varkos2_Rec.so", 0, "", ""},
        {"wrong suffix never loaded", "Varkos2_Text", 0, "", ""},
        {"empty name", "", 0, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PluginSelection s = loader.SelectPlugin(QString::fromLatin1(row.board_plugin));
        EXPECT_EQ(s.matches, row.matches);
        EXPECT_EQ(s.base_name, QString::fromLatin1(row.base_name));
        if (row.matches == 1) {
            ASSERT_NE(s.library, nullptr);
            EXPECT_TRUE(s.library->fileName().endsWith(QString::fromLatin1(row.file_name)))
                << qPrintable(s.library->fileName());
        } else {
            EXPECT_EQ(s.library, nullptr);
        }
    }
}

// Both files are expected to share the base name varkos2_rec, because the name is cut at its first
// dot. Selecting it therefore reports two matches and no library, and the longer name matches
// nothing.
TEST_F(PluginFolder, FileWithSecondDotMakesTheBaseNameAmbiguous)
{
    AddPlugin(QStringLiteral("Varkos2_Rec.so"));
    AddPlugin(QStringLiteral("Varkos2_Rec.old.so"));
    PluginLoader loader(Folder());
    loader.LoadPlugins();
    ASSERT_EQ(loader.Plugins().size(), 2);
    const PluginSelection s = loader.SelectPlugin(QStringLiteral("Varkos2_Rec"));
    EXPECT_EQ(s.matches, 2);
    EXPECT_EQ(s.library, nullptr);
    EXPECT_EQ(loader.SelectPlugin(QStringLiteral("Varkos2_Rec.old")).matches, 0);
}

TEST_F(PluginFolder, UnloadableFileIsLoggedAndSkipped)
{
    AddText(QStringLiteral("Varkos2_Broken.so"));
    AddPlugin(QStringLiteral("Varkos2_Rec.so"));
    PluginLoader loader(Folder());
    LogCapture log;
    loader.LoadPlugins();
    const QStringList lines = log.Take();
    // Three lines are expected: the file name, the loader's error text naming the file, and a
    // closing line. Loading must still go on to the valid plugin.
    ASSERT_EQ(lines.size(), 3) << qPrintable(lines.join('\n'));
    EXPECT_EQ(lines[0], QStringLiteral("Unable to load plugin:  \"Varkos2_Broken.so\""));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Error:   \""))) << qPrintable(lines[1]);
    EXPECT_TRUE(lines[1].contains(QStringLiteral("Varkos2_Broken.so"))) << qPrintable(lines[1]);
    EXPECT_EQ(lines[2], QStringLiteral("Execution terminated"));
    EXPECT_EQ(BaseNames(loader), QStringList{QStringLiteral("varkos2_rec")});
    EXPECT_EQ(loader.SelectPlugin(QStringLiteral("Varkos2_Broken")).matches, 0);
}

TEST_F(PluginFolder, MissingFolderLeavesTheListEmptyAndLoadsOnlyOnce)
{
    // No file has been added yet, so the folder does not exist and loading yields an empty list
    // rather than an error.
    PluginLoader missing(Folder());
    missing.LoadPlugins();
    EXPECT_TRUE(missing.Plugins().isEmpty());
    EXPECT_EQ(missing.SelectPlugin(QStringLiteral("Varkos2_Rec")).matches, 0);

    AddPlugin(QStringLiteral("Varkos2_Rec.so"));
    PluginLoader loader(Folder());
    loader.LoadPlugins();
    // A second LoadPlugins call must not add the same library again.
    loader.LoadPlugins();
    EXPECT_EQ(loader.Plugins().size(), 1);
    EXPECT_EQ(loader.SelectPlugin(QStringLiteral("Varkos2_Rec")).matches, 1);
}

}  // namespace
