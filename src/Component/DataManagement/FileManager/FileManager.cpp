#include "Component/DataManagement/FileManager/FileManager.h"

#include <filesystem>
#include <system_error>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMessageLogger>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUuid>

#include "Base/Core/Common/CorvaneLog.h"
#include "Component/DataManagement/FileManager/RetryableOnce.h"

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

RetryableOnce s_appDataChoice;
// Written once under the choice's lock, read only after its flag is seen set.
QString s_appDataPath;

// The first `count` units of `text`, one fewer where the cut would split a surrogate pair.
QString leftWholeCharacters(const QString &text, qint64 count)
{
    if (count <= 0) {
        return QString();
    }
    if (count >= text.size()) {
        return text;
    }
    qsizetype n = static_cast<qsizetype>(count);
    if (text.at(n - 1).isHighSurrogate() && text.at(n).isLowSurrogate()) {
        --n;
    }
    return text.left(n);
}

struct SanitizePatterns
{
    SanitizePatterns()
    {
        // Compile now, while only one thread can see the objects; later matches only read them.
        for (const QRegularExpression *re :
             {&controls, &trailingBlanks, &onlyDots, &forbidden, &deviceName}) {
            re->optimize();
        }
    }

    const QRegularExpression controls{QStringLiteral(R"re([\n\r\t])re")};
    const QRegularExpression trailingBlanks{QStringLiteral(R"re([\p{Z}\s]*$)re")};
    const QRegularExpression onlyDots{QStringLiteral(R"re(^\.+$)re")};
    const QRegularExpression forbidden{QStringLiteral(R"re([\/\?<>\\:\*\|"])re")};
    const QRegularExpression deviceName{
        QStringLiteral(R"re(^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\.*)?$)re"),
        QRegularExpression::CaseInsensitiveOption};
};

const SanitizePatterns &sanitizePatterns()
{
    static const SanitizePatterns patterns;
    return patterns;
}

// The patterns never match in a text that is not valid UTF-16 (the matcher refuses it without a
// word), so one unpaired surrogate would carry every forbidden character through unchanged. Each
// one is replaced, like any other character a file name must not hold.
QString replaceLoneSurrogates(const QString &text, const QString &replacement)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out.append(c);
            out.append(text.at(++i));
        } else if (c.isSurrogate()) {
            out.append(replacement);
        } else {
            out.append(c);
        }
    }
    return out;
}

std::filesystem::path nativePath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// Reproduces a link to a folder as a link with the same target text: a relative link inside
// the tree then points into the copy. Whatever of that name is in the way, other than a real
// folder, is replaced.
bool copyFolderLink(const QFileInfo &link, const QString &targetPath)
{
    std::error_code error;
    const std::filesystem::path linkText =
        std::filesystem::read_symlink(nativePath(link.filePath()), error);
    if (error) {
        return false;
    }
    const QFileInfo existing(targetPath);
    if (existing.isSymLink() || existing.isFile()) {
        QFile::remove(targetPath);
    }
    std::filesystem::create_directory_symlink(linkText, nativePath(targetPath), error);
    return !error;
}

// The absolute path with every link of its existing leading part resolved, so that two spellings
// of one place compare equal even when the path's end does not exist yet.
QString resolvedPath(const QString &path)
{
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString rest;
    while (!existing.isEmpty() && !QFileInfo::exists(existing)) {
        const qsizetype slash = existing.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0) {
            return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        }
        rest = existing.mid(slash) + rest;
        existing.truncate(slash);
    }
    return QDir::cleanPath(QFileInfo(existing).canonicalFilePath() + rest);
}

// QDir takes an empty path for the current folder, which would make an undetermined location
// look present.
bool isFolder(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

bool isSameOrBelow(const QString &base, const QString &path)
{
    if (path == base) {
        return true;
    }
    return path.startsWith(base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/'));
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

// --- Application-data folders -------------------------------------------------------------------

void FileManager::initAppDataPath()
{
    s_appDataChoice.call([] {
        const QString legacy = legacyAppDataPath();
        const QString standard = standardAppDataPath();
        // These two lines predate the tagged form and are matched by their literal text.
        if (isFolder(legacy) && !isFolder(standard)) {
            s_appDataPath = legacy;
            QMessageLogger().debug() << "[FileManager] Using legacy app data path:" << legacy;
        } else {
            s_appDataPath = standard;
            QMessageLogger().debug() << "[FileManager] Using standard app data path:" << standard;
        }
    });
}

QString FileManager::appDataPath()
{
    // Checking the flag first keeps a reader that races the choice from seeing a half-written
    // string; it sees the empty "not chosen" state instead.
    return s_appDataChoice.isDone() ? s_appDataPath : QString();
}

QString FileManager::standardAppDataPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString FileManager::legacyAppDataPath()
{
    return joinPath(QDir::home().absolutePath(), QStringLiteral("ZUV_Studio"));
}

QString FileManager::desktopPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
}

QString FileManager::systemTempPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation);
}

QString FileManager::tempRootPath()
{
    const QString path = joinPath(systemTempPath(), QStringLiteral("ZUV Studio"));
    makeSureFolderExists(path);
    return path;
}

QString FileManager::applicationDirPath()
{
    return QCoreApplication::applicationDirPath();
}

QString FileManager::applicationDirAbsolutePath()
{
    return applicationDirectory().absolutePath();
}

QString FileManager::pellorantPath()
{
    return joinPath(QFileInfo(standardAppDataPath()).path(), QStringLiteral("Pellorant"));
}

QString FileManager::pellorantLogPath()
{
    return joinPath(pellorantPath(), QStringLiteral("log"));
}

QString FileManager::clientSetUpPath()
{
    return joinPath(appDataPath(), QStringLiteral("ClientSetUp"));
}
QString FileManager::crashPath()
{
    return joinPath(appDataPath(), QStringLiteral("Crash"));
}
QString FileManager::exportPath()
{
    return joinPath(appDataPath(), QStringLiteral("export"));
}
QString FileManager::logPath()
{
    return joinPath(appDataPath(), QStringLiteral("log"));
}
QString FileManager::travendelPath()
{
    return joinPath(appDataPath(), QStringLiteral("Travendel"));
}
QString FileManager::projectPath()
{
    return joinPath(appDataPath(), QStringLiteral("project"));
}
QString FileManager::instrumentPreviewSamplesPath()
{
    return joinPath(appDataPath(), QStringLiteral("Instrument preview samples"));
}
QString FileManager::stagingPath()
{
    return joinPath(appDataPath(), QStringLiteral("staging"));
}
QString FileManager::plimwrightPath()
{
    return joinPath(appDataPath(), QStringLiteral("Plimwright"));
}
QString FileManager::tempDownloadsPath()
{
    return joinPath(appDataPath(), QStringLiteral("TempDownloads"));
}
QString FileManager::userDefaultsPath()
{
    return joinPath(appDataPath(), QStringLiteral("UserDefaults"));
}
QString FileManager::userPath()
{
    return joinPath(appDataPath(), QStringLiteral("user"));
}
QString FileManager::korrimeshPath()
{
    return joinPath(appDataPath(), QStringLiteral("Korrimesh"));
}

QString FileManager::dostrafellPath()
{
    return joinPath(userPath(), QStringLiteral("dostrafell"));
}
QString FileManager::instrumentPath()
{
    return joinPath(userPath(), QStringLiteral("instrument"));
}
QString FileManager::samplePath()
{
    return joinPath(userPath(), QStringLiteral("sample"));
}
QString FileManager::templatePath()
{
    return joinPath(userPath(), QStringLiteral("template"));
}
QString FileManager::brellowinPath()
{
    return joinPath(userPath(), QStringLiteral("brellowin"));
}

QString FileManager::instrumentAudiosPath()
{
    return joinPath(instrumentPath(), QStringLiteral("audios"));
}
QString FileManager::instrumentFilesPath()
{
    return joinPath(instrumentPath(), QStringLiteral("files"));
}
QString FileManager::instrumentImagesPath()
{
    return joinPath(instrumentPath(), QStringLiteral("images"));
}
QString FileManager::sampleAudiosPath()
{
    return joinPath(samplePath(), QStringLiteral("audios"));
}
QString FileManager::sampleFilesPath()
{
    return joinPath(samplePath(), QStringLiteral("files"));
}
QString FileManager::sampleImagesPath()
{
    return joinPath(samplePath(), QStringLiteral("images"));
}
QString FileManager::templateAudiosPath()
{
    return joinPath(templatePath(), QStringLiteral("audios"));
}
QString FileManager::templateFilesPath()
{
    return joinPath(templatePath(), QStringLiteral("files"));
}
QString FileManager::templateImagesPath()
{
    return joinPath(templatePath(), QStringLiteral("images"));
}
QString FileManager::brellowinAudiosPath()
{
    return joinPath(brellowinPath(), QStringLiteral("audios"));
}
QString FileManager::brellowinImagesPath()
{
    return joinPath(brellowinPath(), QStringLiteral("images"));
}

QString FileManager::tempWorkspacePath()
{
    return joinPath(projectPath(), QStringLiteral("temp_workspace"));
}
QString FileManager::workingDocumentPath()
{
    return joinPath(tempWorkspacePath(), QStringLiteral("working_document"));
}

QString FileManager::tempAudiosPath()
{
    return joinPath(tempRootPath(), QStringLiteral("Audios"));
}
QString FileManager::tempParamsPath()
{
    return joinPath(tempRootPath(), QStringLiteral("Params"));
}
QString FileManager::feedbackPath()
{
    return joinPath(tempRootPath(), QStringLiteral("Feedback"));
}
QString FileManager::imageCachePath()
{
    return joinPath(tempRootPath(), QStringLiteral("ImageCache"));
}
QString FileManager::tempInstrumentAudiosPath()
{
    return joinPath(tempRootPath(), QStringLiteral("InstrumentAudios"));
}
QString FileManager::tempLorvikAudiosPath()
{
    return joinPath(tempRootPath(), QStringLiteral("LorvikAudios"));
}
QString FileManager::tempLorvikParamsPath()
{
    return joinPath(tempRootPath(), QStringLiteral("LorvikParams"));
}

// --- File names ---------------------------------------------------------------------------------

QString FileManager::uniqueFileName(const QDir &folder, const QString &name)
{
    // QDir::exists warns about an empty name, and an empty name is never a variant's source.
    if (name.isEmpty()) {
        return name;
    }
    const QFileInfo info(name);
    const QString base = info.baseName();
    const QString completeSuffix = info.completeSuffix();
    QString candidate = name;
    while (folder.exists(candidate)) {
        const QString digits =
            QString::number(QRandomGenerator::global()->bounded(quint32(4294967295u)), 16);
        candidate = completeSuffix.isEmpty()
                        ? QStringLiteral("%1_%2").arg(base, digits)
                        : QStringLiteral("%1_%2.%3").arg(base, digits, completeSuffix);
    }
    return candidate;
}

QString FileManager::uniqueUuidPath(const QString &folder)
{
    QString path;
    do {
        path = joinPath(folder, QUuid::createUuid().toString(QUuid::Id128));
    } while (QFile::exists(path));
    return path;
}

QString FileManager::sanitizeFileName(const QString &name, const QString &replacement)
{
    const SanitizePatterns &patterns = sanitizePatterns();
    QString out = replaceLoneSurrogates(name, replacement);
    // These two patterns capture nothing, so "\1" in the replacement stays literal text.
    out.replace(patterns.controls, replacement);
    out.replace(patterns.trailingBlanks, QString());
    // Whole-name matches are replaced by assignment: replacing through the pattern would expand
    // a "\1" in the replacement into the device name it is meant to remove.
    if (patterns.onlyDots.match(out).hasMatch()) {
        out = replacement;
    }
    out.replace(patterns.forbidden, replacement);
    if (patterns.deviceName.match(out).hasMatch()) {
        out = replacement;
    }
    return limitFileNameLength(out, 255);
}

QString FileManager::limitFileNameLength(const QString &name, qint64 maxLength)
{
    // A leading dot names a hidden file; it does not start an extension.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    QString extension = dot > 0 ? name.mid(dot) : QString();
    if (name.size() <= maxLength) {
        return name;
    }
    if (extension.size() > 200) {
        extension = leftWholeCharacters(extension, 200);
    }
    if (maxLength > extension.size()) {
        return leftWholeCharacters(stem, maxLength - extension.size()) + extension;
    }
    return leftWholeCharacters(name, maxLength);
}

QString FileManager::truncateUtf8(const QString &text, qint64 maxBytes)
{
    const QByteArray bytes = text.toUtf8();
    if (bytes.size() <= maxBytes) {
        return text;
    }
    if (maxBytes <= 0) {
        return QString();
    }
    // bytes[index] is the first byte beyond the limit; stepping back over continuation bytes
    // lands on the lead byte of the character that would have been cut.
    qsizetype index = static_cast<qsizetype>(maxBytes);
    while (index > 0 && (static_cast<uchar>(bytes.at(index)) & 0xC0) == 0x80) {
        --index;
    }
    return QString::fromUtf8(bytes.constData(), index);
}

QString FileManager::suffix(QString path)
{
    const QString name = fileName(path);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1);
}

QString FileManager::parentPath(QString path)
{
    path = trimTrailingSlashes(std::move(path));
    if (path.isEmpty()) {
        return QString();
    }
    path.truncate(path.lastIndexOf(QLatin1Char('/')) + 1);
    return trimTrailingSlashes(std::move(path));
}

// --- File and folder operations -----------------------------------------------------------------

bool FileManager::copyFolder(const QString &source, const QString &target)
{
    if (source.isEmpty() || target.isEmpty()) {
        return false;
    }
    const QDir sourceDir(source);
    QDir targetDir(target);
    if (sourceDir == targetDir) {
        return true;
    }
    // Nothing to copy is not a successful copy: the caller most likely named the wrong folder.
    if (!sourceDir.exists()) {
        return false;
    }
    // A target inside the source would be listed and copied into itself, level after level,
    // until the path grows too long.
    if (isSameOrBelow(resolvedPath(source), resolvedPath(target))) {
        return false;
    }
    if (!targetDir.exists() && !QDir().mkdir(targetDir.absolutePath())) {
        return false;
    }
    const QFileInfoList entries = sourceDir.entryInfoList();
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (name == QLatin1String(".") || name == QLatin1String("..")) {
            continue;
        }
        const QString targetPath = targetDir.filePath(name);
        if (entry.isDir() && entry.isSymLink()) {
            if (!copyFolderLink(entry, targetPath)) {
                return false;
            }
        } else if (entry.isDir()) {
            if (!copyFolder(entry.filePath(), targetPath)) {
                return false;
            }
        } else {
            if (QFileInfo(targetPath) == entry) {
                continue;
            }
            if (targetDir.exists(name)) {
                targetDir.remove(name);
            }
            if (!QFile::copy(entry.filePath(), targetPath)) {
                return false;
            }
        }
    }
    return true;
}

bool FileManager::deleteFolder(const QString &folder)
{
    if (folder.isEmpty()) {
        return false;
    }
    QDir dir(folder);
    if (!dir.exists()) {
        return true;
    }
    // Given a link, the folder behind it is not ours to empty.
    if (QFileInfo(folder).isSymLink()) {
        return QFile::remove(folder);
    }
    dir.setFilter(QDir::Files | QDir::Dirs | QDir::Drives | QDir::NoDotAndDotDot);
    const QFileInfoList entries = dir.entryInfoList();
    for (const QFileInfo &entry : entries) {
        // A link, to a folder or not, goes as the link itself: following it would empty a
        // folder outside this one.
        if (entry.isDir() && !entry.isSymLink()) {
            deleteFolder(entry.absoluteFilePath());
        } else {
            dir.remove(entry.fileName());
        }
    }
    return QDir().rmdir(dir.absolutePath());
}

bool FileManager::removePath(const QString &path)
{
    if (path.isEmpty() || !QDir(QString()).exists(path)) {
        return false;
    }
    const QFileInfo info(path);
    // QDir::removeRecursively does not follow links inside the tree, but would empty the folder
    // behind a link it is handed directly.
    if (info.isSymLink() || info.isFile()) {
        QFile::remove(path);
    } else if (info.isDir()) {
        QDir(path).removeRecursively();
    }
    return true;
}

void FileManager::removeFilesWithSuffix(const QString &folder, const QString &keep,
                                        const QString &suffix)
{
    if (folder.isEmpty() || suffix.isEmpty()) {
        return;
    }
    const QStringList names = QDir(folder).entryList(QDir::Files, QDir::Time);
    for (const QString &name : names) {
        const QString path = folder + QLatin1Char('/') + name;
        if (!path.contains(keep) && QFileInfo(path).isFile() && path.endsWith(suffix)) {
            QFile::remove(path);
        }
    }
}

void FileManager::rename(const QString &oldPath, const QString &newPath)
{
    if (!QFile::exists(oldPath)) {
        cvCritical() << "File does not exist.";
        return;
    }
    if (QFile::rename(oldPath, newPath)) {
        cvInfo() << "File renamed successfully.";
    } else {
        cvCritical() << "Failed to rename file.";
    }
}

void FileManager::revealInExplorer(const QString &path)
{
    if (path.isEmpty()) {
        return;
    }
    // An argument list, never a command line: the path reaches the program as one argument
    // whatever it contains. A missing program makes execute return at once.
    QProcess::execute(QStringLiteral("explorer.exe"),
                      {QStringLiteral("/select,"), QDir::toNativeSeparators(path)});
}

QStringList FileManager::subfolderPaths(const QString &folder)
{
    if (folder.isEmpty()) {
        return {};
    }
    QDir dir(folder);
    if (!dir.exists()) {
        return {};
    }
    dir.setFilter(QDir::Dirs | QDir::NoDotAndDotDot);
    dir.setSorting(QDir::Name);
    QStringList paths;
    for (const QString &name : dir.entryList()) {
        paths.append(folder + QLatin1Char('/') + name);
    }
    return paths;
}

QStringList FileManager::subfolderAbsolutePaths(const QString &folder)
{
    QDir dir(folder);
    dir.setFilter(QDir::Dirs);
    QStringList paths;
    for (const QFileInfo &entry : dir.entryInfoList()) {
        const QString name = entry.fileName();
        if (name == QLatin1String(".") || name == QLatin1String("..")) {
            continue;
        }
        paths.append(entry.absoluteFilePath());
    }
    return paths;
}

QStringList FileManager::filePaths(const QString &folder, const QStringList &nameFilters)
{
    const QDir dir(folder);
    QStringList paths;
    for (const QString &name :
         dir.entryList(nameFilters, QDir::Files | QDir::Readable, QDir::Name)) {
        paths.append(dir.filePath(name));
    }
    return paths;
}

qint32 FileManager::modificationTime(const QString &path)
{
    if (path.isEmpty()) {
        return 0;
    }
    // Qt leaves the epoch value of an invalid time undefined; a missing file has one.
    const QDateTime modified = QFileInfo(path).lastModified();
    if (!modified.isValid()) {
        return 0;
    }
    return static_cast<qint32>(static_cast<quint32>(modified.toSecsSinceEpoch()));
}

bool FileManager::isInsideDirectory(const QDir &folder, const QString &path)
{
    if (path.isEmpty()) {
        return false;
    }
    return isSameOrBelow(QDir::cleanPath(folder.absolutePath()),
                         QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}
