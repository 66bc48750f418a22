#include "chip_build.hpp"

namespace chip_build {

// String literals: set before any test's own static data reads them.
const char* const image = LEDSHOW_IMAGE;
const char* const clock_probe_image = LEDSHOW_CLOCK_PROBE_IMAGE;
const char* const masked_probe_image = LEDSHOW_MASKED_PROBE_IMAGE;
const char* const late_latency_probe_image = LEDSHOW_LATE_LATENCY_PROBE_IMAGE;
const char* const rules_probe_image = LEDSHOW_RULES_PROBE_IMAGE;
const char* const core_probe_image = LEDSHOW_CORE_PROBE_IMAGE;
const char* const plain_image = LEDSHOW_PLAIN_IMAGE;

}  // namespace chip_build
