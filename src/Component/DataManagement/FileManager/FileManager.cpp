#include "Component/DataManagement/FileManager/FileManager.h"

#include <QCoreApplication>
#include <QFileInfo>

#include "Base/Core/Common/CorvaneLog.h"

namespace {

QString trimTrailing(QString text, QChar c)
{
    while (text.endsWith(c)) {
        text.chop(1);
    }
    return text;
}

QString trimBoth(QString text, QChar c)
{
    text = trimTrailing(std::move(text), c);
    qsizetype leading = 0;
    while (leading < text.size() && text[leading] == c) {
        ++leading;
    }
    return text.mid(leading);
}

}  // namespace

QString FileManager::sourceFileTag(QString path)
{
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return fileNameWithoutSuffix(path);
}

QString FileManager::fileNameWithoutSuffix(const QString &path)
{
    return removeSuffix(fileName(path));
}

QString FileManager::fileName(const QString &path)
{
    const QString t = trimTrailingSlashes(path);
    if (t.isEmpty()) {
        return QString();
    }
    return t.mid(t.lastIndexOf(QLatin1Char('/')) + 1);
}

QString FileManager::removeSuffix(const QString &path)
{
    QString out = trimTrailingSlashes(path);
    if (!fileName(path).contains(QLatin1Char('.'))) {
        return out;
    }
    const qsizetype dot = out.lastIndexOf(QLatin1Char('.'));
    out.truncate(dot < 0 ? 0 : dot);
    return out;
}

QString FileManager::trimTrailingSlashes(QString text)
{
    return trimTrailing(std::move(text), QLatin1Char('/'));
}

QString FileManager::trimSlashes(QString text)
{
    return trimBoth(std::move(text), QLatin1Char('/'));
}

QString FileManager::trimDots(QString text)
{
    return trimBoth(std::move(text), QLatin1Char('.'));
}

QString FileManager::joinPath(const QString &base, const QString &part)
{
    return trimTrailingSlashes(base) + QLatin1Char('/') + trimSlashes(part);
}

QString FileManager::joinSuffix(const QString &name, const QString &suffix)
{
    return trimTrailingSlashes(name) + QLatin1Char('.') + trimDots(suffix);
}

QDir FileManager::applicationDirectory()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).dir();
}

void FileManager::makeSureFolderExists(const QString &path)
{
    // A relative path is resolved against the current folder.
    QDir current{QString()};
    // QDir warns about an empty name; that warning would be a log line of its own.
    if (!path.isEmpty() && current.exists(path)) {
        return;
    }
    cvInfo() << "makeSureFolderExists:" << path << "is not existed before. Creating...";
    if (!path.isEmpty() && current.mkpath(path)) {
        cvInfo() << "makeSureFolderExists:" << path << "has been created.";
    }
}
