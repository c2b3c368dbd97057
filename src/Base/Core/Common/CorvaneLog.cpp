#include "Base/Core/Common/CorvaneLog.h"

#include "Component/DataManagement/FileManager/FileManager.h"

namespace CorvaneLog {

namespace {

// Index of the '(' that opens the parameter list closing at `close`, or -1.
qsizetype matchingOpen(const QByteArray &text, qsizetype close)
{
    int depth = 0;
    for (qsizetype i = close; i >= 0; --i) {
        if (text[i] == ')') {
            ++depth;
        } else if (text[i] == '(' && --depth == 0) {
            return i;
        }
    }
    return -1;
}

}  // namespace

QByteArray qualifiedFunctionName(const char *prettyFunction)
{
    QByteArray text(prettyFunction ? prettyFunction : "");
    // Clang spells the unnamed namespace with parentheses, which would read as a parameter list.
    text.replace("(anonymous namespace)", "{anonymous}");

    // Template arguments of a function template: "... [with T = int]".
    if (text.endsWith(']')) {
        const qsizetype with = text.lastIndexOf(" [with ");
        if (with >= 0) {
            text.truncate(with);
        }
    }

    // Parameter list and trailing qualifiers (const, noexcept, &, &&).
    const qsizetype close = text.lastIndexOf(')');
    if (close >= 0) {
        const qsizetype open = matchingOpen(text, close);
        if (open > 0) {
            text.truncate(open);
        }
    }

    // Return type: everything up to the last blank outside template brackets. "operator<" and
    // friends put brackets in the name itself, so only whole bracket pairs count.
    int angle = 0;
    qsizetype start = 0;
    for (qsizetype i = text.size() - 1; i >= 0; --i) {
        const char c = text[i];
        if (c == '>') {
            ++angle;
        } else if (c == '<' && angle > 0) {
            --angle;
        } else if (c == ' ' && angle == 0) {
            // "operator new", "operator delete" and conversion operators keep their blank.
            const QByteArray before = text.left(i);
            if (before.endsWith("operator")) {
                continue;
            }
            start = i + 1;
            break;
        }
    }
    text = text.mid(start);
    // Clang binds "*" and "&" of the return type to the name: "OrtEnv *MLOnnxEnvironment::globalEnv".
    while (text.startsWith('*') || text.startsWith('&')) {
        text.remove(0, 1);
    }
    text.replace("{anonymous}", "`anonymous-namespace'");
    return text;
}

QByteArray linePrefix(const char *sourcePath, const char *function, int line)
{
    const QByteArray tag = FileManager::sourceFileTag(QString::fromUtf8(sourcePath)).toUtf8();
    return '[' + tag + ':' + QByteArray(function ? function : "") + ':' + QByteArray::number(line) +
           ']';
}

QDebug begin(QDebug stream, const char *sourcePath, const char *function, int line)
{
    stream.noquote() << linePrefix(sourcePath, function, line);
    stream.quote();
    return stream;
}

}  // namespace CorvaneLog
