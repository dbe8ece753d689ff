// What the two fuzz targets of the socket protocol share: datagrams as bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wire/Wire.h"

namespace wirefuzz {

using Bytes = std::vector<uint8_t>;

// The datagram with its version field set to 1, as the encoders write it.
inline Bytes withVersion1(const uint8_t* data, size_t size) {
    Bytes b(data, data + size);
    const uint16_t v = alswire::kVersion;
    std::memcpy(b.data() + 4, &v, sizeof(v));
    return b;
}

}  // namespace wirefuzz
