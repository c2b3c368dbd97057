#pragma once

// Assertion reporters. A failed A_ASSERT writes a critical message naming the condition, the
// file and the line, and execution goes on: the code after every A_ASSERT must cope with the
// condition being false. The message's Qt context carries the source path and line.
// Texts are passed as values, never as the format.

void reportAssertFailure(const char *condition, const char *file, int line);
[[noreturn]] void reportAssertFailureFatal(const char *condition, const char *file, int line);
void reportAssertFailureWithText(const char *firstText, const char *secondText, const char *file,
                                 int line);
[[noreturn]] void reportAssertFailureWithTextFatal(const char *firstText, const char *secondText,
                                                   const char *file, int line);
void reportUnreachable(const char *file, int line);
[[noreturn]] void reportUnreachableFatal(const char *file, int line);

#define A_ASSERT(condition)                                   \
    do {                                                      \
        if (!(condition)) {                                   \
            reportAssertFailure(#condition, __FILE__, __LINE__); \
        }                                                     \
    } while (false)

#define A_UNREACHABLE() reportUnreachable(__FILE__, __LINE__)
