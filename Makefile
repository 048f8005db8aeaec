# Every target first brings the machine up to date (packages, SQLCipher amalgamation).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Many tests wait on a child process, a socket or the disk: twice as many as the cores keep
# the cores busy (the suite is held to pass at that load).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

.PHONY: setup configure build test run bench clean

setup:
	@scripts/setup

configure: setup
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE); \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The benchmarks are built (not run) too: outside the default build, a change that breaks
# one would otherwise only show at the next `make bench`.
test: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benches
	@cd $(BUILD_DIR) && ctest --output-on-failure --timeout 300 -j $(TEST_JOBS)

run: build
	@$(BUILD_DIR)/quillmarsh

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benches quillmarsh
	@bench/run $(BUILD_DIR)

clean:
	@rm -rf $(BUILD_DIR)
