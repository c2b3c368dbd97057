#pragma once

#include <QDir>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Paths, files and folders. Static operations only; "/" is the only separator (sourceFileTag
// alone also accepts "\"). None of them caches anything.
class FileManager
{
public:
    FileManager() = delete;

    // The tag that begins every log line: the source file's name without folders and without
    // its last extension ("C:\src\FileManager.cpp" gives "FileManager").
    static QString sourceFileTag(QString path);

    static QString fileNameWithoutSuffix(const QString &path);
    // The last component once trailing "/" are gone; empty for "" and for "///".
    static QString fileName(const QString &path);
    // The path less the last suffix of its last component ("a/b.c/" gives "a/b").
    static QString removeSuffix(const QString &path);

    static QString trimTrailingSlashes(QString text);
    static QString trimSlashes(QString text);
    static QString trimDots(QString text);

    // base + exactly one "/" + part.
    static QString joinPath(const QString &base, const QString &part);
    // name + exactly one "." + suffix; the suffix may come with or without its dot.
    static QString joinSuffix(const QString &name, const QString &suffix);

    // The folder of the running executable. Needs the application object.
    static QDir applicationDirectory();

    // Creates a missing folder with its parents. A failure shows only in the log: the second
    // line ("has been created.") is missing.
    static void makeSureFolderExists(const QString &path);

    // --- Application-data folders -------------------------------------------------------------
    // The standard locations follow the organisation and application names of the application
    // object. Only tempRootPath touches the disk (it creates the temporary root, on every call
    // of it or of a getter below it); every other getter only computes a path.

    // Chooses the application-data folder once per process: the legacy folder when it exists
    // and the standard one does not, else the standard one; neither is created. Any thread may
    // call it; callers arriving while the choice runs wait for it. A choice that throws is
    // made again by the next call.
    static void initAppDataPath();
    // The chosen folder; empty until initAppDataPath has returned (the getters below it then
    // give "/" + their folder names).
    static QString appDataPath();
    static QString standardAppDataPath();
    static QString legacyAppDataPath();
    static QString desktopPath();
    static QString systemTempPath();
    static QString tempRootPath();
    static QString applicationDirPath();
    static QString applicationDirAbsolutePath();
    // A companion product's folder beside the standard one, whichever folder was chosen.
    static QString pellorantPath();
    static QString pellorantLogPath();

    static QString clientSetUpPath();
    static QString crashPath();
    static QString exportPath();
    static QString logPath();
    static QString travendelPath();
    static QString projectPath();
    static QString instrumentPreviewSamplesPath();
    static QString stagingPath();
    static QString plimwrightPath();
    static QString tempDownloadsPath();
    static QString userDefaultsPath();
    static QString userPath();
    static QString korrimeshPath();

    static QString dostrafellPath();
    static QString instrumentPath();
    static QString samplePath();
    static QString templatePath();
    static QString brellowinPath();

    static QString instrumentAudiosPath();
    static QString instrumentFilesPath();
    static QString instrumentImagesPath();
    static QString sampleAudiosPath();
    static QString sampleFilesPath();
    static QString sampleImagesPath();
    static QString templateAudiosPath();
    static QString templateFilesPath();
    static QString templateImagesPath();
    static QString brellowinAudiosPath();
    static QString brellowinImagesPath();

    static QString tempWorkspacePath();
    static QString workingDocumentPath();

    static QString tempAudiosPath();
    static QString tempParamsPath();
    static QString feedbackPath();
    static QString imageCachePath();
    static QString tempInstrumentAudiosPath();
    static QString tempLorvikAudiosPath();
    static QString tempLorvikParamsPath();

    // --- File names -----------------------------------------------------------------------------
    // None of these logs or fails. The free-name functions only test for existence and reserve
    // nothing: another process may take the name before the caller uses it.

    // `name` when nothing of that name exists in `folder`, else base name + "_" + random
    // lower-case hex + "." + complete suffix ("report.final.pdf" -> "report_1f3a.final.pdf").
    // Meant for bare file names: a folder part in `name` is dropped from the variants.
    static QString uniqueFileName(const QDir &folder, const QString &name);
    // folder + "/" + a new UUID as 32 lower-case hex digits, at which nothing exists.
    static QString uniqueUuidPath(const QString &folder);
    // A name Windows accepts: unpaired surrogates, control characters, trailing blanks,
    // forbidden characters, a name of dots and reserved device names are replaced by
    // `replacement` (taken literally), then the result is limited to 255 units.
    static QString sanitizeFileName(const QString &name, const QString &replacement);
    // At most `maxLength` UTF-16 units, keeping the extension (cut to 200 units) where it fits.
    // A surrogate pair is never split, so the result may be one unit shorter than the maximum;
    // a maximum of 0 or below gives an empty name.
    static QString limitFileNameLength(const QString &name, qint64 maxLength);
    // The longest prefix of whole characters whose UTF-8 form has at most `maxBytes` bytes.
    static QString truncateUtf8(const QString &text, qint64 maxBytes);
    // The text after the last "." of the last component; empty when that has no ".".
    static QString suffix(QString path);
    // The path without its last component and without trailing "/" ("/c" and "c" give "").
    static QString parentPath(QString path);

    // --- File and folder operations --------------------------------------------------------------
    // Listings leave hidden and system entries (broken links among them) out, as Qt's QDir
    // defaults do. Only rename logs.

    // Copies the visible tree of `source` into `target`, creating `target` (one level only) when
    // missing and replacing files of the same name. A symbolic link to a folder is copied as a
    // link with the same target text, never followed, so a link back into the tree cannot make
    // the copy run away; a link to a file is copied as the file's contents. Stops at the first
    // failure (what was copied stays) and returns false; a missing source and a target inside
    // the source tree are refused before anything is created. Copying a folder onto itself
    // copies nothing and returns true.
    static bool copyFolder(const QString &source, const QString &target);
    // Deletes the visible tree of `folder`. Symbolic links are removed as links, never followed,
    // so nothing outside the folder is touched; `folder` itself being a link removes only the
    // link. True for a missing folder; false when hidden or system entries kept it from being
    // removed.
    static bool deleteFolder(const QString &folder);
    // Removes a file, a link (only the link) or a whole folder tree. False when nothing exists at
    // `path` (a dangling link counts as nothing); the removal's own result is not reported.
    static bool removePath(const QString &path);
    // Removes the files of `folder` whose full path ends with `suffix` and does not contain
    // `keep` (both case-sensitive); an empty `keep` keeps everything.
    static void removeFilesWithSuffix(const QString &folder, const QString &keep,
                                      const QString &suffix);
    // QFile::rename with a log line for each outcome; never overwrites.
    static void rename(const QString &oldPath, const QString &newPath);
    // Shows the file selected in the Windows file explorer and waits for that program to end.
    // Where the program is absent, nothing happens and the call returns at once.
    static void revealInExplorer(const QString &path);
    // folder + "/" + each visible sub-folder's name, sorted by name with regard to case.
    static QStringList subfolderPaths(const QString &folder);
    // Absolute paths of the visible sub-folders, sorted by name without regard to case; an
    // empty `folder` means the current folder.
    static QStringList subfolderAbsolutePaths(const QString &folder);
    // folder's QDir::filePath of each readable file matching `nameFilters`, sorted by name.
    static QStringList filePaths(const QString &folder, const QStringList &nameFilters);
    // Last modification in seconds since the epoch, cut to the low 32 bits; 0 for an empty path
    // or one where nothing exists.
    static qint32 modificationTime(const QString &path);
    // True for the folder itself and for paths below it, compared case-sensitively on cleaned
    // absolute paths: a sibling that merely starts with the folder's name is outside.
    static bool isInsideDirectory(const QDir &folder, const QString &path);
};
