// The settings' table of cases, for the device's build, which has no test
// framework: one line for each case that fails, and the count as status.
#include <cstdio>

#include "setting_cases.h"

int main() {
    int failed = 0;
    for (const SettingCase& entry : kSettingCases) {
        Settings settings = DefaultSettings();
        const SettingError error = TakeSetting(settings, entry.word);
        if (error != entry.error) {
            printf("%s: %d, expected %d\n", entry.word, static_cast<int>(error),
                   static_cast<int>(entry.error));
            ++failed;
        }
    }
    printf("%d passed, %d failed\n",
           static_cast<int>(sizeof kSettingCases / sizeof *kSettingCases) - failed, failed);
    return failed;
}
