# The two commands a newcomer needs: `make show` and `make test`.
# Each installs what is missing first.

BUILD_PACKAGES := g++ make cmake python3 libfmt-dev libcli11-dev nlohmann-json3-dev
TEST_PACKAGES := $(BUILD_PACKAGES) libgtest-dev libbenchmark-dev
SHOW_DIR := build/show

.PHONY: show test bench deps-build deps-test clean

show: deps-build
	cmake --preset release >/dev/null
	cmake --build --preset release --target ledshow-sim
	mkdir -p $(SHOW_DIR)
	build/release/tools/ledshow-sim --frames $(SHOW_DIR)/frames.jsonl
	@echo "Frames written to $(SHOW_DIR)/frames.jsonl"

test: deps-test
	cmake --preset host >/dev/null
	cmake --build --preset host
	ctest --test-dir build/host -j2 --output-on-failure

bench: deps-test
	cmake --preset release >/dev/null
	cmake --build --preset release --target ledshow-bench
	build/release/bench/ledshow-bench

deps-build:
	@scripts/ensure-deps.sh $(BUILD_PACKAGES)

deps-test:
	@scripts/ensure-deps.sh $(TEST_PACKAGES)

clean:
	rm -rf build
