// Shows the lines of programs' outputs as they come, each stamped with the
// time it arrived, and keeps a copy of each: the demo reads the relay's
// output and the application's through one of it, the relay's first, so
// that a relay line, written before its signal is sent, is always stamped
// before the application's line for that signal.
//
//   usb-sim-lines LABEL COPY_FILE
//   usb-sim-lines LABEL COPY_FILE INPUT [LABEL COPY_FILE INPUT]...
//
// Each output is read from INPUT (a file or a fifo; "-" or none: stdin).
// Each line is printed as "HH:MM:SS.mmm LABEL line" (with an empty LABEL,
// "HH:MM:SS.mmm line"; with LABEL "-", as it is) and appended, as read, to
// its COPY_FILE. Of outputs that have lines at once, the earlier given go
// first. It ends when every input has ended.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Output {
    const char* label;
    FILE* copy;
    int fd;
    std::string pending;
};

void Show(const Output& output, const std::string& line) {
    fprintf(output.copy, "%s\n", line.c_str());
    fflush(output.copy);
    if (strcmp(output.label, "-") == 0) {
        printf("%s\n", line.c_str());
        fflush(stdout);
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    printf("%02d:%02d:%02d.%03ld ", local.tm_hour, local.tm_min, local.tm_sec,
           now.tv_nsec / 1000000);
    if (*output.label != '\0') {
        printf("%-9s ", output.label);
    }
    printf("%s\n", line.c_str());
    fflush(stdout);
}

// Straight from the descriptor: no stdio buffer holds a line back. False
// once the output has ended, its last unfinished line shown.
bool ReadLines(Output& output) {
    char buffer[4096];
    ssize_t size = 0;
    while ((size = read(output.fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    if (size < 0 && errno == EAGAIN) {
        return true;
    }
    if (size <= 0) {
        if (!output.pending.empty()) {
            Show(output, output.pending);
        }
        return false;
    }
    output.pending.append(buffer, static_cast<std::size_t>(size));
    for (std::size_t end; (end = output.pending.find('\n')) != std::string::npos;) {
        Show(output, output.pending.substr(0, end));
        output.pending.erase(0, end + 1);
    }
    return true;
}

// A fifo is opened without waiting for its writer: the programs it reads
// may start in any order.
int OpenInput(const char* path) {
    return strcmp(path, "-") == 0 ? STDIN_FILENO : open(path, O_RDONLY | O_NONBLOCK);
}

}  // namespace

int main(int argc, char** argv) {
    const bool onStdin = argc == 3;
    if (!onStdin && (argc < 4 || (argc - 1) % 3 != 0)) {
        fprintf(stderr,
                "usage: usb-sim-lines LABEL COPY_FILE [INPUT] [LABEL COPY_FILE INPUT]...\n");
        return 2;
    }
    std::vector<Output> outputs;
    for (int i = 1; i < argc; i += 3) {
        FILE* copy = fopen(argv[i + 1], "a");
        const char* input = onStdin ? "-" : argv[i + 2];
        const int fd = OpenInput(input);
        if (copy == nullptr || fd < 0) {
            perror(copy == nullptr ? argv[i + 1] : input);
            return 1;
        }
        outputs.push_back({argv[i], copy, fd, std::string()});
    }
    std::vector<pollfd> ready(outputs.size());
    for (std::size_t live = outputs.size(); live > 0;) {
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            ready[i] = {outputs[i].fd, POLLIN, 0};
        }
        if (poll(ready.data(), ready.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            if (outputs[i].fd >= 0 && ready[i].revents != 0 && !ReadLines(outputs[i])) {
                outputs[i].fd = -1;  // poll passes over it from now on
                --live;
            }
        }
    }
    for (const Output& output : outputs) {
        fclose(output.copy);
    }
    return 0;
}
