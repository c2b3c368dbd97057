#pragma once

#include <QDir>
#include <QString>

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
};
