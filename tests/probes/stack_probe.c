/* Preloaded into the relay: measures how deep each thread that the relay
 * creates gets into its stack. Each thread paints the free part of its stack
 * before it starts; once the file STACK_PROBE_REPORT.request appears, a
 * reporter thread writes, to the file named by STACK_PROBE_REPORT, one line
 * per thread in creation order:
 *   <argument as text> <stack size> <detached 0/1> <peak bytes used>
 * The peak counts everything from the top of the stack block, the thread's
 * own control block and TLS included. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kMaxThreads = 16, kPaint = 0xA5, kMargin = 256 };

typedef int (*CreateFunction)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Probe {
    void* (*start)(void*);
    void* argument;
    unsigned char* low;
    unsigned char* high;
    size_t size;
    int detached;
};

static struct Probe probes[kMaxThreads];
static int probeCount;
static pthread_mutex_t probeLock = PTHREAD_MUTEX_INITIALIZER;

static CreateFunction RealCreate(void) {
    return (CreateFunction)dlsym(RTLD_NEXT, "pthread_create");
}

static __attribute__((noinline)) void PaintFreeStack(struct Probe* probe) {
    unsigned char* top = (unsigned char*)__builtin_frame_address(0) - kMargin;
    if (top > probe->low) {
        memset(probe->low, kPaint, (size_t)(top - probe->low));
    }
}

static void* StartProbed(void* slot) {
    struct Probe* probe = slot;
    pthread_attr_t attributes;
    void* low = NULL;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstack(&attributes, &low, &probe->size);
    pthread_attr_getdetachstate(&attributes, &probe->detached);
    pthread_attr_destroy(&attributes);
    probe->detached = probe->detached == PTHREAD_CREATE_DETACHED;
    probe->low = low;
    probe->high = probe->low + probe->size;
    PaintFreeStack(probe);
    return probe->start(probe->argument);
}

static size_t PeakUse(const struct Probe* probe) {
    const unsigned char* p = probe->low;
    while (p < probe->high && *p == kPaint) {
        ++p;
    }
    return (size_t)(probe->high - p);
}

static void WriteReport(const char* path) {
    char temporary[4096];
    snprintf(temporary, sizeof temporary, "%s.new", path);
    FILE* file = fopen(temporary, "w");
    if (file == NULL) {
        return;
    }
    pthread_mutex_lock(&probeLock);
    for (int i = 0; i < probeCount; ++i) {
        const struct Probe* probe = &probes[i];
        fprintf(file, "%s %zu %d %zu\n", (const char*)probe->argument, probe->size, probe->detached,
                probe->low != NULL ? PeakUse(probe) : (size_t)0);
    }
    pthread_mutex_unlock(&probeLock);
    fclose(file);
    rename(temporary, path);
}

/* Polls for the request: a signal would not do, the relay unblocks all of
 * them at start. */
static void* Reporter(void* unused) {
    (void)unused;
    const char* path = getenv("STACK_PROBE_REPORT");
    if (path == NULL) {
        return NULL;
    }
    char request[4096];
    snprintf(request, sizeof request, "%s.request", path);
    const struct timespec pause = {0, 20 * 1000 * 1000};
    for (;;) {
        if (access(request, F_OK) == 0) {
            unlink(request);
            WriteReport(path);
        }
        nanosleep(&pause, NULL);
    }
    return NULL;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
    pthread_mutex_lock(&probeLock);
    struct Probe* probe = probeCount < kMaxThreads ? &probes[probeCount++] : NULL;
    if (probe != NULL) {
        probe->start = start;
        probe->argument = argument;
    }
    pthread_mutex_unlock(&probeLock);
    if (probe == NULL) {
        return RealCreate()(thread, attributes, start, argument);
    }
    return RealCreate()(thread, attributes, StartProbed, probe);
}

/* The shells the relay starts, which may be built for another CPU, must not
 * load the probe. */
static __attribute__((constructor)) void StartReporter(void) {
    unsetenv("LD_PRELOAD");
    pthread_t reporter;
    RealCreate()(&reporter, NULL, Reporter, NULL);
}
