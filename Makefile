# The two commands a newcomer needs: `make show` and `make test`; for the
# chip, `make firmware` and `make flash`. Each installs what is missing first.

BUILD_PACKAGES := g++ make cmake ninja-build python3 libfmt-dev libcli11-dev nlohmann-json3-dev libelf-dev libunicorn-dev libcapstone-dev libgif-dev libdw-dev
# sigrok-cli is the second witness of the VCDs; Chromium, driven by
# playwright-core from npm, plays the show's page; gdb-multiarch talks to
# the GDB server in its tests; valgrind's callgrind_annotate and lcov's
# genhtml read the image's profile and coverage.
TEST_PACKAGES := $(BUILD_PACKAGES) libgtest-dev libbenchmark-dev libelf-dev sigrok-cli chromium nodejs gdb-multiarch \
	valgrind lcov
# The C++ headers of the cross toolchain come without its C++ library
# (libstdc++-arm-none-eabi-newlib, 1.6 GB): the image links none of it.
# clang's libFuzzer for `make fuzz`.
FUZZ_PACKAGES := $(TEST_PACKAGES) clang libclang-rt-14-dev
CHIP_PACKAGES := make cmake ninja-build python3 gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi \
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
# starts at 36290 ms (on the chip the wipe's last frame starts at 36311.1 ms,
# the sparkle's first at 36313.6 ms and one follows every 2.51 ms).
HEART_WINDOW := 12870:12890
SPARKLE_WINDOW := 36313:36388

# The three tools, built as `make show` builds them; `make install PREFIX=DIR`.
TOOLS := ledshow-emu ledshow-sim ledshow-check
PREFIX := /usr/local
# Each fuzz target runs this long on its corpus (fuzz/).
FUZZ_TARGETS := capture elf drawing gdb_packet gdb_session
FUZZ_SECONDS := 60

# Configures a preset's build tree. A tree that Make built before the presets
# moved to Ninja is configured afresh; its objects are rebuilt once.
define configure
	@if grep -qs '^CMAKE_GENERATOR:INTERNAL=Unix Makefiles$$' build/$(1)/CMakeCache.txt; then \
		echo "build/$(1): configured afresh for Ninja"; rm -rf build/$(1)/CMakeCache.txt build/$(1)/CMakeFiles; fi
	cmake --preset $(1) >/dev/null
endef

.PHONY: show show-pc profile coverage deps-profile test fuzz install bench debug firmware firmware-ws2812b flash deps-build deps-test deps-fuzz deps-chip deps-debug clean

# The show needs only the emulator and the image (with its size and stack
# report), not the test images; `make install` builds the three tools.
show: deps-build deps-chip
	$(call configure,arm)
	cmake --build --preset arm --target ledshow ledshow_report
	$(call configure,release)
	cmake --build --preset release --target ledshow-emu
	mkdir -p $(SHOW_DIR)
	@# The two waveform windows play beside the run that prints the report.
	$(SHOW) --vcd $(SHOW_DIR)/heart.vcd --window $(HEART_WINDOW) >/dev/null & heart=$$!; \
	$(SHOW) --vcd $(SHOW_DIR)/sparkle.vcd --window $(SPARKLE_WINDOW) >/dev/null & sparkle=$$!; \
	$(SHOW) --frames $(SHOW_DIR)/frames.jsonl --gif $(SHOW_DIR)/show.gif --html $(SHOW_DIR)/show.html; \
	status=$$?; wait $$heart || status=1; wait $$sparkle || status=1; exit $$status
	@echo
	@echo "Written to $(SHOW_DIR)/:"
	@echo "  frames.jsonl  every decoded frame"
	@echo "  show.gif      the show as an animated GIF"
	@echo "  show.html     a page that plays the show in a browser"
	@echo "  heart.vcd     PB0..PB15 and PA2 during the first heart ($(HEART_WINDOW) ms)"
	@echo "  sparkle.vcd   the same during the sparkle's first 30 frames ($(SPARKLE_WINDOW) ms)"
	@echo "For sigrok-cli and PulseView, read the VCDs with the input options vcd:downsample=41667."

# The image's profile, trace and coverage of the show: callgrind's format,
# folded stacks, a Chrome trace-event file and an lcov tracefile in
# build/show/, and the ten costliest functions.
profile: deps-build deps-profile firmware
	$(call configure,release)
	cmake --build --preset release --target ledshow-emu
	mkdir -p $(SHOW_DIR)
	$(SHOW) --profile $(SHOW_DIR)/profile.callgrind --profile-folded $(SHOW_DIR)/profile.folded \
		--trace $(SHOW_DIR)/trace.json --coverage $(SHOW_DIR)/coverage.info >/dev/null
	callgrind_annotate --threshold=100 $(SHOW_DIR)/profile.callgrind | \
		awk '/file:function/ { listing = 1; getline; next } listing && NF { print; if (++n == 10) exit }'
	@echo
	@echo "Written to $(SHOW_DIR)/: profile.callgrind (callgrind_annotate, KCachegrind), profile.folded (flame graphs),"
	@echo "trace.json (ui.perfetto.dev, speedscope), coverage.info (genhtml; make coverage adds the injected faults)"

# The show and each injected fault, their coverage of the image merged:
# build/coverage/index.html shows which error paths a fault reaches and
# which nothing reaches.
COVERAGE_DIR := build/coverage
FAULTS := hse-dead pll-no-lock dma-error-high dma-error-data dma-error-low
coverage: deps-build deps-profile firmware
	$(call configure,release)
	cmake --build --preset release --target ledshow-emu
	rm -rf $(COVERAGE_DIR) && mkdir -p $(COVERAGE_DIR)
	$(SHOW) --coverage $(COVERAGE_DIR)/show.info >/dev/null
	for fault in $(FAULTS); do \
		$(SHOW) --fault $$fault --expect-fault --coverage $(COVERAGE_DIR)/$$fault.info >/dev/null || exit 1; \
	done
	lcov -q $(foreach f,show $(FAULTS),-a $(COVERAGE_DIR)/$(f).info) -o $(COVERAGE_DIR)/all.info
	genhtml -q --demangle-cpp --show-details -o $(COVERAGE_DIR) $(COVERAGE_DIR)/all.info
	@echo "Written: $(COVERAGE_DIR)/index.html"

show-pc: deps-build
	$(call configure,release)
	cmake --build --preset release --target ledshow-sim
	mkdir -p $(SHOW_DIR)
	$(SHOW_PC) --frames $(SHOW_DIR)/frames-pc.jsonl

# The image tests read build/arm/ledshow.elf, and the WS2812B image (a latch
# of 225 bit periods) build/arm-ws2812b/ledshow.elf: one tree of the PC
# build plays both parts' firmware, its tests of that part named ws2812b.*.
test: deps-test firmware firmware-ws2812b node_modules/.package-lock.json
	$(call configure,host)
	cmake --build --preset host
	ctest --test-dir build/host -j2 --output-on-failure

# A crash leaves its input as build/fuzz/NAME-crash-*: keep it in
# fuzz/regressions/NAME/, where `make test` replays it.
fuzz: deps-fuzz
	$(call configure,fuzz)
	cmake --build --preset fuzz --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	for target in $(FUZZ_TARGETS); do \
		mkdir -p build/fuzz/corpus/$$target && \
		build/fuzz/fuzz/fuzz_$$target -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
			-print_final_stats=1 -artifact_prefix=build/fuzz/$$target- \
			build/fuzz/corpus/$$target fuzz/corpus/$$target \
			$$(test -d fuzz/regressions/$$target && echo fuzz/regressions/$$target) || exit 1; \
	done

install: deps-build
	$(call configure,release)
	cmake --build --preset release --target $(TOOLS)
	cmake --install build/release --prefix $(PREFIX)

# `make bench BASELINE=COMMIT` (or a folder holding an older build's
# ledshow-sim, ledshow-emu and ledshow.elf) also times both whole commands
# against that build's, the two in turn, and prints the ratios.
BASELINE :=
bench: deps-test firmware
	$(call configure,release)
	cmake --build --preset release --target ledshow-bench
	build/release/bench/ledshow-bench
	$(if $(BASELINE),scripts/side_by_side.py $(BASELINE))

# The chip image on the virtual board under GDB: the emulator waits, halted
# at reset, on 127.0.0.1:$(GDB_PORT); GDB keeps trying to connect while it
# starts. Quitting GDB ends the run; `detach` lets the show play on.
GDB_PORT := 3333
debug: deps-build deps-debug firmware
	$(call configure,release)
	cmake --build --preset release --target ledshow-emu
	$(SHOW) --gdb $(GDB_PORT) & \
	gdb-multiarch -q -x tools/gdb/ledshow.gdb -ex 'target remote 127.0.0.1:$(GDB_PORT)' build/arm/ledshow.elf; \
	wait

firmware: deps-chip
	$(call configure,arm)
	cmake --build --preset arm

firmware-ws2812b: deps-chip
	$(call configure,arm-ws2812b)
	cmake --build --preset arm-ws2812b

# An ST-Link on the serial-wire debug port; README.md says how to wire it.
flash: firmware
	@scripts/ensure-deps.sh openocd
	openocd -f interface/stlink.cfg -f target/stm32f1x.cfg \
		-c "program build/arm/ledshow.elf verify reset exit"

deps-build:
	@scripts/ensure-deps.sh $(BUILD_PACKAGES)

deps-profile:
	@scripts/ensure-deps.sh valgrind lcov

deps-test:
	@scripts/ensure-deps.sh $(TEST_PACKAGES)

deps-fuzz:
	@scripts/ensure-deps.sh $(FUZZ_PACKAGES)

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
