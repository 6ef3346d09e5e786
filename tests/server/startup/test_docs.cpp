// The pages that describe the source tree name every folder it has, and only those: a
// folder added or renamed without its description fails here.

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QString>

#include <gtest/gtest.h>

#include <string>

namespace {

QString ReadText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// The text of a "## " section, up to the next one.
QString Section(const QString& text, const QString& heading)
{
    const int start = text.indexOf(QStringLiteral("\n## ") + heading + QLatin1Char('\n'));
    if (start < 0)
        return QString();
    const int end = text.indexOf(QStringLiteral("\n## "), start + 1);
    return text.mid(start, end < 0 ? -1 : end - start);
}

QSet<QString> Folders(const QString& path)
{
    QSet<QString> names;
    const QStringList entries = QDir(path).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : entries) {
        // Build trees, git's own folder and installed packages are not part of the source.
        if (!name.startsWith(QLatin1String("build")) && name != QLatin1String(".git") &&
            name != QLatin1String("node_modules"))
            names.insert(name);
    }
    return names;
}

struct DocCase
{
    const char* name;
    const char* document; // below the source tree
    const char* section;  // "" for the whole page
    const char* folder;   // whose sub-folders the page must name
    const char* prefix;   // how the page writes a sub-folder: prefix + name + "/"
};

class SourceTreeDocs : public ::testing::TestWithParam<DocCase>
{
};

TEST_P(SourceTreeDocs, NameEveryFolderAndNoOther)
{
    const DocCase& c = GetParam();
    const QString root = QStringLiteral(ORVANE_SOURCE_DIR);
    QString text = ReadText(root + QLatin1Char('/') + QLatin1String(c.document));
    ASSERT_FALSE(text.isEmpty()) << c.document;
    if (*c.section != '\0') {
        text = Section(text, QLatin1String(c.section));
        ASSERT_FALSE(text.isEmpty()) << "no section " << c.section;
    }
    const QString prefix = QLatin1String(c.prefix);
    const QSet<QString> folders = Folders(root + QLatin1Char('/') + QLatin1String(c.folder));
    ASSERT_FALSE(folders.isEmpty());
    for (const QString& name : folders)
        EXPECT_TRUE(text.contains(QLatin1Char('`') + prefix + name + QLatin1Char('/')))
            << c.document << " does not name `" << (prefix + name).toStdString() << "/`";

    // Every folder the page names under that prefix exists.
    const QRegularExpression named(QLatin1Char('`') + QRegularExpression::escape(prefix) +
                                   QStringLiteral("([A-Za-z0-9_.-]+)/"));
    auto it = named.globalMatch(text);
    while (it.hasNext()) {
        const QString name = it.next().captured(1);
        EXPECT_TRUE(folders.contains(name))
            << c.document << " names `" << (prefix + name).toStdString() << "/`, which does not exist";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, SourceTreeDocs,
    ::testing::Values(DocCase{"ReadmeLayout", "README.md", "Layout", ".", ""},
                      DocCase{"ArchitectureServer", "docs/architecture.md", "", "server", "server/"}),
    [](const ::testing::TestParamInfo<DocCase>& info) { return std::string(info.param.name); });

} // namespace
