#ifndef ROW_H
#define ROW_H

// The check's output and what its rows share: each row is a function that
// tries one thing for real, prints one line by PrintRow and returns
// whether it holds. The bottom of the check: it calls no row.
#include <cstddef>

constexpr std::size_t kSaidSize = 120;
// Bounds for what ends at once when it works.
constexpr int kSignalMilliseconds = 3000;
// How long a process of the check's lives unsignalled.
constexpr int kTargetSeconds = 15;
constexpr int kProbeExit = 7;

// One row's line: "ok   ROW: TEXT" or "FAIL ROW: TEXT"; returns ok.
bool PrintRow(bool ok, const char* row, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
const char* PathInForce();
// "exit status N" or "killed by signal N".
void DescribeStatus(int status, char (&text)[kSaidSize]);
// The next byte on fd within kSignalMilliseconds, or -1.
int ReadByteWithin(int fd);

#endif
