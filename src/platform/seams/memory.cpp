/*
 * Wraps malloc so that a set number of calls return null first.
 */
#include "seams/memory.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<int> sFailuresLeft{0};

}  // namespace

extern "C" {

void* platform_malloc(size_t size) {
    int left = sFailuresLeft.load();
    // A failed exchange reloads left, so racing threads never take the count below zero.
    while (left > 0) {
        if (sFailuresLeft.compare_exchange_weak(left, left - 1)) return nullptr;
    }
    return malloc(size);
}

void platform_fail_allocations(int count) { sFailuresLeft.store(count > 0 ? count : 0); }

}  // extern "C"
