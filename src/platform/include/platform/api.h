// What the host platform layer's shared object exports: every other name in it stays hidden.
#pragma once

#define ALS_PLATFORM_API __attribute__((visibility("default")))
