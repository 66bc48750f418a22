# The two commands a newcomer needs: `make show` and `make test`; for the
# chip, `make firmware` and `make flash`. Each installs what is missing first.

BUILD_PACKAGES := g++ make cmake python3 libfmt-dev libcli11-dev nlohmann-json3-dev libelf-dev libunicorn-dev libgif-dev
# sigrok-cli is the second witness of the VCDs; Chromium, driven by
# playwright-core from npm, plays the show's page; gdb-multiarch talks to
# the GDB server in its tests.
TEST_PACKAGES := $(BUILD_PACKAGES) libgtest-dev libbenchmark-dev libelf-dev sigrok-cli chromium nodejs gdb-multiarch
# The C++ headers of the cross toolchain come without its C++ library
# (libstdc++-arm-none-eabi-newlib, 1.6 GB): the image links none of it.
CHIP_PACKAGES := make cmake python3 gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi \
	libstdc++-arm-none-eabi-dev
SHOW_DIR := build/show
# The show as the chip plays it: the firmware image, run by the emulator on
# the virtual board. `make show-pc` plays the PC build instead, which draws in
# no time and so sends the sparkle's 500 frames.
SHOW := build/release/tools/ledshow-emu build/arm/ledshow.elf
SHOW_PC := build/release/tools/ledshow-sim
# VCD windows, FROM_MS:TO_MS on the show clock, as the image plays the show:
# the first heart (cue 0 at 12870 ms, 16 frames in 17 ms), and the
# sparkle's first 30 frames, which follow the 22-frame wipe that cue 28
# starts at 36290 ms (on the chip a sparkle frame every 2.1 ms).
HEART_WINDOW := 12870:12890
SPARKLE_WINDOW := 36320:36382

.PHONY: show show-pc test bench debug firmware flash deps-build deps-test deps-chip deps-debug clean

show: deps-build firmware
	cmake --preset release >/dev/null
	cmake --build --preset release --target ledshow-emu
	mkdir -p $(SHOW_DIR)
	$(SHOW) --frames $(SHOW_DIR)/frames.jsonl --gif $(SHOW_DIR)/show.gif --html $(SHOW_DIR)/show.html
	$(SHOW) --vcd $(SHOW_DIR)/heart.vcd --window $(HEART_WINDOW) >/dev/null
	$(SHOW) --vcd $(SHOW_DIR)/sparkle.vcd --window $(SPARKLE_WINDOW) >/dev/null
	@echo
	@echo "Written to $(SHOW_DIR)/:"
	@echo "  frames.jsonl  every decoded frame"
	@echo "  show.gif      the show as an animated GIF"
	@echo "  show.html     a page that plays the show in a browser"
	@echo "  heart.vcd     PB0..PB15 and PA2 during the first heart ($(HEART_WINDOW) ms)"
	@echo "  sparkle.vcd   the same during the sparkle's first 30 frames ($(SPARKLE_WINDOW) ms)"
	@echo "For sigrok-cli and PulseView, read the VCDs with the input options vcd:downsample=41667."

show-pc: deps-build
	cmake --preset release >/dev/null
	cmake --build --preset release --target ledshow-sim
	mkdir -p $(SHOW_DIR)
	$(SHOW_PC) --frames $(SHOW_DIR)/frames-pc.jsonl

# The image tests read build/arm/ledshow.elf.
test: deps-test firmware node_modules/.package-lock.json
	cmake --preset host >/dev/null
	cmake --build --preset host
	ctest --test-dir build/host -j2 --output-on-failure

bench: deps-test
	cmake --preset release >/dev/null
	cmake --build --preset release --target ledshow-bench
	build/release/bench/ledshow-bench

# The chip image on the virtual board under GDB: the emulator waits, halted
# at reset, on 127.0.0.1:$(GDB_PORT); GDB keeps trying to connect while it
# starts. Quitting GDB ends the run; `detach` lets the show play on.
GDB_PORT := 3333
debug: deps-build deps-debug firmware
	cmake --preset release >/dev/null
	cmake --build --preset release --target ledshow-emu
	$(SHOW) --gdb $(GDB_PORT) & \
	gdb-multiarch -q -x tools/gdb/ledshow.gdb -ex 'target remote 127.0.0.1:$(GDB_PORT)' build/arm/ledshow.elf; \
	wait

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

deps-debug:
	@scripts/ensure-deps.sh gdb-multiarch

deps-chip:
	@scripts/ensure-deps.sh $(CHIP_PACKAGES)

# playwright-core for the browser test; it never downloads a browser.
node_modules/.package-lock.json: package.json package-lock.json
	@command -v npm >/dev/null || scripts/ensure-deps.sh npm
	npm ci --no-audit --no-fund

clean:
	rm -rf build
