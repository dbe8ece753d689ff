#include "NativeLightSensor.h"

// Compiles only if the header brings everything it needs.
static_assert(sizeof(NativeLightSensor) > sizeof(ALS), "the light sensor extends the interface");
