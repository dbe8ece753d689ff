// One field as a compiler lays it out, described the same way for the client's own declaration
// of the interface and for the project's header, so that the two can be compared field by
// field. Deliberately free of the project's header.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <type_traits>
#include <vector>

namespace contract {

// What a client may rely on about a field's type, beyond its size and alignment.
enum class Kind { kOther, kFlag8, kInt32, kPointer, kMutex, kCond, kThread, kEvent };

inline const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::kFlag8:
            return "8-bit flag";
        case Kind::kInt32:
            return "signed 32-bit";
        case Kind::kPointer:
            return "pointer";
        case Kind::kMutex:
            return "pthread_mutex_t";
        case Kind::kCond:
            return "pthread_cond_t";
        case Kind::kThread:
            return "pthread_t";
        case Kind::kEvent:
            return "sensor event";
        case Kind::kOther:
            break;
    }
    return "other";
}

// Each side names the types only it knows (the header's smart pointer and event, the client's
// stand-ins for them) by specializing this.
template <typename T>
struct SideKind {
    static constexpr Kind value = Kind::kOther;
};

template <typename T>
constexpr Kind kindOf() {
    // On glibc pthread_t is an unsigned long: any field of that type passes for a thread handle.
    if constexpr (std::is_same_v<T, pthread_mutex_t>) {
        return Kind::kMutex;
    } else if constexpr (std::is_same_v<T, pthread_cond_t>) {
        return Kind::kCond;
    } else if constexpr (std::is_same_v<T, pthread_t>) {
        return Kind::kThread;
    } else if constexpr (std::is_pointer_v<T>) {
        return Kind::kPointer;
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) == 1 &&
                         std::is_unsigned_v<T>) {
        return Kind::kFlag8;
    } else if constexpr (std::is_integral_v<T> && sizeof(T) == 4 && std::is_signed_v<T>) {
        return Kind::kInt32;
    } else {
        return SideKind<T>::value;
    }
}

struct Field {
    const char* name;
    size_t offset;
    size_t size;
    size_t align;
    Kind kind;
};

template <typename T>
Field field(const char* name, size_t offset) {
    return {name, offset, sizeof(T), alignof(T), kindOf<T>()};
}

// Fields of a class that is not standard-layout: offsetof is conditionally supported there,
// and GCC and Clang give the Itanium layout, which is what is being checked.
#define CONTRACT_FIELD(Class, member) \
    ::contract::field<decltype(Class::member)>(#member, offsetof(Class, member))

// The project's header, as laid out by the compiler (HeaderLayout.cpp). The interface's own
// fields are measured in ALS, the light sensor's in NativeLightSensor, each in declared order,
// the light sensor's private extras left out.
struct HeaderLayout {
    size_t alsSize;
    size_t alsAlign;
    std::vector<Field> alsFields;
    std::vector<Field> sensorFields;
};
HeaderLayout headerLayout();

}  // namespace contract
