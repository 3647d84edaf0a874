/* A probe's setting, "WORD:NUMBER" in one environment variable. */
#ifndef PROBE_SETTING_H
#define PROBE_SETTING_H

#include <stdlib.h>
#include <string.h>

/* WORD into word (zero-filled, of size bytes) and NUMBER as the result;
 * 0, and word left empty, when the variable is unset or WORD too long. */
static long ReadProbeSetting(const char* variable, char* word, size_t size) {
    const char* setting = getenv(variable);
    const char* colon = setting != NULL ? strchr(setting, ':') : NULL;
    if (colon == NULL || (size_t)(colon - setting) >= size) {
        return 0;
    }
    memcpy(word, setting, (size_t)(colon - setting));
    return atol(colon + 1);
}

#endif
