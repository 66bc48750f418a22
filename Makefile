# The two commands a newcomer needs: `make show` and `make test`; for the
# chip, `make firmware` and `make flash`. Each installs what is missing first.

BUILD_PACKAGES := g++ make cmake python3 libfmt-dev libcli11-dev nlohmann-json3-dev libelf-dev libunicorn-dev
TEST_PACKAGES := $(BUILD_PACKAGES) libgtest-dev libbenchmark-dev libelf-dev
# The C++ headers of the cross toolchain come without its C++ library
# (libstdc++-arm-none-eabi-newlib, 1.6 GB): the image links none of it.
CHIP_PACKAGES := make cmake python3 gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi \
	libstdc++-arm-none-eabi-dev
SHOW_DIR := build/show

.PHONY: show test bench firmware flash deps-build deps-test deps-chip clean

show: deps-build
	cmake --preset release >/dev/null
	cmake --build --preset release --target ledshow-sim
	mkdir -p $(SHOW_DIR)
	build/release/tools/ledshow-sim --frames $(SHOW_DIR)/frames.jsonl
	@echo "Frames written to $(SHOW_DIR)/frames.jsonl"

# The image tests read build/arm/ledshow.elf.
test: deps-test firmware
	cmake --preset host >/dev/null
	cmake --build --preset host
	ctest --test-dir build/host -j2 --output-on-failure

bench: deps-test
	cmake --preset release >/dev/null
	cmake --build --preset release --target ledshow-bench
	build/release/bench/ledshow-bench

firmware: deps-chip
	cmake --preset arm >/dev/null
	cmake --build --preset arm

# An ST-Link on the serial-wire debug port; README.md says how to wire it.
flash: firmware
	@scripts/ensure-deps.sh openocd
	openocd -f interface/stlink.cfg -f target/stm32f1x.cfg \
		-c "program build/arm/ledshow.elf verify reset exit"

deps-build:
	@scripts/ensure-deps.sh $(BUILD_PACKAGES)

deps-test:
	@scripts/ensure-deps.sh $(TEST_PACKAGES)

deps-chip:
	@scripts/ensure-deps.sh $(CHIP_PACKAGES)

clean:
	rm -rf build
