# Front door over CMake. `make test` installs what is missing, builds the
# host and device executables and runs every test and check.
BUILD ?= build
HOST := $(BUILD)/host
ARM := $(BUILD)/arm
JOBS ?= $(shell nproc)

.PHONY: all deps build arm test demo demo-live dist bench soak clean

all: build

deps:
	@scripts/install-deps

$(HOST)/CMakeCache.txt:
	cmake -S . -B $(HOST) -DUSB_SIGNAL_ARM_BUILD=$(abspath $(ARM))

$(ARM)/CMakeCache.txt:
	cmake -S . -B $(ARM) -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/arm-linux-gnueabi.cmake)

build: $(HOST)/CMakeCache.txt
	cmake --build $(HOST) -j $(JOBS)

arm: $(ARM)/CMakeCache.txt
	cmake --build $(ARM) -j $(JOBS)

test: deps
	$(MAKE) build arm
	ctest --test-dir $(HOST) --output-on-failure -j $(JOBS)

# The relay on the simulated device, playing a USB session.
demo: deps
	$(MAKE) build
	BUILD_DIR=$(HOST) scripts/demo

# The same, driven by hand from another terminal with usb-sim-event.
demo-live: deps
	$(MAKE) build
	BUILD_DIR=$(HOST) scripts/demo --live

# The device tarball, from the ARM build.
dist: deps
	$(MAKE) arm
	scripts/make-dist $(ARM) $(BUILD)

# The relay against the floor of the design and a shell-script relay; the
# table goes to docs/performance.md.
bench: deps
	$(MAKE) build arm
	python3 bench/bench.py bench --build $(HOST) --arm $(ARM) --doc docs/performance.md

# 10,000 events against the relay: nothing lost, doubled, grown or left over.
soak: deps
	$(MAKE) build
	python3 bench/bench.py soak --build $(HOST)

clean:
	rm -rf $(BUILD)
