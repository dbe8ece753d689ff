// The engine's log lines carry no tag, so the platform's default tag applies.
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
