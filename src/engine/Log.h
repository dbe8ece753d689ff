// The engine's log lines carry no tag, so the platform's default tag applies. Their texts are
// those the device's library has always written, which log readers match: they stay word for
// word, spelling included ("occured", "fatal error occur"), wherever they are written.
#pragma once

#include <android/log.h>

#define ALS_LOGI(...) __android_log_print(ANDROID_LOG_INFO, nullptr, __VA_ARGS__)
#define ALS_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, nullptr, __VA_ARGS__)
// Lines written only while debug logging is on.
#define ALS_DLOGI(...)                     \
    do {                                   \
        if (mDebug) ALS_LOGI(__VA_ARGS__); \
    } while (0)
#define ALS_DLOGE(...)                     \
    do {                                   \
        if (mDebug) ALS_LOGE(__VA_ARGS__); \
    } while (0)
