// The files of the chip build whose image the emulator's tests run. The
// tests name them through LEDSHOW_IMAGE and its kin: compiled once for every
// chip build, their sources get these names, defined by each test program
// for the build it tests (chip_build.cpp).
#pragma once

namespace chip_build {

extern const char* const image;
extern const char* const clock_probe_image;
extern const char* const masked_probe_image;
extern const char* const late_latency_probe_image;
extern const char* const rules_probe_image;
extern const char* const core_probe_image;
extern const char* const plain_image;

}  // namespace chip_build
