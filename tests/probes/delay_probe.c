/* Preloaded into the supervisor: widens a race by holding one step, in a
 * session leader only (the supervisor once it has left its caller).
 * DELAY_PROBE="unlink:MS" sleeps MS milliseconds after the pid file is
 * removed (between its removal and the supervisor's end); "write:MS" before
 * each write of the pid file (a rename over it, or a write into it);
 * "stopping:MS" before the rename of a pid file that says "stopping", for
 * all of MS whatever signals come, as a disk that holds up the write. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "probe_setting.h"

static char step[16];
static long milliseconds;

static int IsPidFile(const char* path) {
    const size_t length = path != NULL ? strlen(path) : 0;
    return length > 4 && strcmp(path + length - 4, ".pid") == 0;
}

static int Holds(const char* what) {
    return milliseconds > 0 && getsid(0) == getpid() && strcmp(step, what) == 0;
}

static void Hold(void) {
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000};
    nanosleep(&pause, NULL);
}

static void HoldThroughSignals(void) {
    struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

static int SaysStopping(const char* path) {
    char text[128] = {0};
    FILE* file = fopen(path, "r");
    if (file == NULL) {
        return 0;
    }
    const size_t size = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    return size > 0 && strstr(text, "\nstopping\n") != NULL;
}

static int IsPidFileDescriptor(int fd) {
    char link[64];
    char path[4096] = {0};
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return readlink(link, path, sizeof path - 1) > 0 && IsPidFile(path);
}

/* A write into the pid file itself, by write, pwrite or pwrite64 (as its
 * build sets file offsets): each holds. */
static void HoldWriteInto(int fd) {
    if (Holds("write") && IsPidFileDescriptor(fd)) {
        Hold();
    }
}

int unlink(const char* path) {
    int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
    const int result = real(path);
    if (Holds("unlink") && IsPidFile(path)) {
        Hold();
    }
    return result;
}

int rename(const char* from, const char* to) {
    int (*real)(const char*, const char*) =
        (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    if (Holds("write") && IsPidFile(to)) {
        Hold();
    }
    if (Holds("stopping") && IsPidFile(to) && SaysStopping(from)) {
        HoldThroughSignals();
    }
    return real(from, to);
}

/* Found before any write: a signal handler's write must not look it up. */
static ssize_t (*realWrite)(int, const void*, size_t);

ssize_t write(int fd, const void* bytes, size_t size) {
    if (realWrite == NULL) {
        realWrite = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    }
    HoldWriteInto(fd);
    return realWrite(fd, bytes, size);
}

ssize_t pwrite(int fd, const void* bytes, size_t size, off_t offset) {
    ssize_t (*real)(int, const void*, size_t, off_t) =
        (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    HoldWriteInto(fd);
    return real(fd, bytes, size, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t size, off64_t offset) {
    ssize_t (*real)(int, const void*, size_t, off64_t) =
        (ssize_t(*)(int, const void*, size_t, off64_t))dlsym(RTLD_NEXT, "pwrite64");
    HoldWriteInto(fd);
    return real(fd, bytes, size, offset);
}

static __attribute__((constructor)) void ReadSetting(void) {
    realWrite = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    milliseconds = ReadProbeSetting("DELAY_PROBE", step, sizeof step);
}
