/*
 * Each assertion or unreachable report is built here and handed to Qt's logger, with the source
 * file and line in the message context and no function name. The critical forms return to the
 * caller. The fatal forms go through Qt's fatal message, which ends the process.
 */
#include "Base/Core/Common/Assert/AAssert.h"

#include <cstdlib>

#include <QMessageLogger>

// "%s" placeholders only ever receive the texts as arguments, so a "%" inside a condition or a
// path is written as it stands.

void reportAssertFailure(const char *condition, const char *file, int line)
{
    QMessageLogger(file, line, nullptr)
        .critical("!!A_ASSERT failed: \"%s\" in file %s, line %d", condition, file, line);
}

void reportAssertFailureFatal(const char *condition, const char *file, int line)
{
    QMessageLogger(file, line, nullptr)
        .fatal("!!A_ASSERT failed: \"%s\" in file %s, line %d", condition, file, line);
}

void reportAssertFailureWithText(const char *firstText, const char *secondText, const char *file,
                                 int line)
{
    // The second text is passed first, so it is the one shown in quotes, and the first text
    // follows in parentheses: ("a", "b") prints "b"(a).
    QMessageLogger(file, line, nullptr)
        .critical("!!A_ASSERT failed: \"%s\"(%s), file %s, line %d", secondText, firstText, file,
                  line);
}

void reportAssertFailureWithTextFatal(const char *firstText, const char *secondText,
                                      const char *file, int line)
{
    QMessageLogger(file, line, nullptr)
        .fatal("!!A_ASSERT failed: \"%s\"(%s), file %s, line %d", secondText, firstText, file,
               line);
}

void reportUnreachable(const char *file, int line)
{
    QMessageLogger(file, line, nullptr)
        .critical("A_UNREACHABLE was reached on file %s, line %d.", file, line);
}

void reportUnreachableFatal(const char *file, int line)
{
    QMessageLogger(file, line, nullptr)
        .fatal("A_UNREACHABLE was reached on file %s, line %d.", file, line);
}
