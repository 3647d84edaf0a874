// Shows the lines of a program's output as they come, each stamped with the
// time it arrived, and keeps a copy: the demo reads the relay's log through
// it, so that a relay line is stamped when the relay wrote it, not when a
// slower reader got to it.
//
//   usb-sim-lines LABEL COPY_FILE
//
// Each line read on stdin is printed as "HH:MM:SS.mmm LABEL line" (as it
// is, with LABEL "-") and appended, as read, to COPY_FILE.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

void Show(const char* label, const std::string& line, FILE* copy) {
    fprintf(copy, "%s\n", line.c_str());
    fflush(copy);
    if (strcmp(label, "-") == 0) {
        printf("%s\n", line.c_str());
        fflush(stdout);
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    printf("%02d:%02d:%02d.%03ld %-9s %s\n", local.tm_hour, local.tm_min, local.tm_sec,
           now.tv_nsec / 1000000, label, line.c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: usb-sim-lines LABEL COPY_FILE\n");
        return 2;
    }
    FILE* copy = fopen(argv[2], "a");
    if (copy == nullptr) {
        perror(argv[2]);
        return 1;
    }
    // Straight from the descriptor: no stdio buffer holds a line back.
    std::string pending;
    char buffer[4096];
    for (ssize_t size; (size = read(STDIN_FILENO, buffer, sizeof buffer)) != 0;) {
        if (size < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(size));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            Show(argv[1], pending.substr(0, end), copy);
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty()) {
        Show(argv[1], pending, copy);
    }
    fclose(copy);
    return 0;
}
