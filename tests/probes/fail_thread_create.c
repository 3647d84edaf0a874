/* Preloaded into the relay or the self-check: pthread_create fails with
 * EAGAIN for the thread whose argument is the event named by FAIL_THREAD_FOR
 * (for every thread when it is "*"): every time, or the first
 * FAIL_THREAD_TIMES times only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

typedef int (*CreateFunction)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static int failuresLeft = -1; /* -1: fail for ever */

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
    const char* failing = getenv("FAIL_THREAD_FOR");
    const int named =
        failing != NULL && (strcmp(failing, "*") == 0 ||
                            (argument != NULL && strcmp((const char*)argument, failing) == 0));
    if (named && failuresLeft != 0) {
        if (failuresLeft > 0) {
            --failuresLeft;
        }
        return EAGAIN;
    }
    CreateFunction create = (CreateFunction)dlsym(RTLD_NEXT, "pthread_create");
    return create(thread, attributes, start, argument);
}

/* Loaded once is enough: the shells the relay starts, which may be built for
 * another CPU, must not load it. */
static __attribute__((constructor)) void KeepFromChildren(void) {
    const char* times = getenv("FAIL_THREAD_TIMES");
    if (times != NULL) {
        failuresLeft = atoi(times);
    }
    unsetenv("LD_PRELOAD");
}
