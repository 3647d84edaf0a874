# Front door over CMake. `make test` installs what is missing, builds
# everything and runs every test and check.
BUILD ?= build
HOST := $(BUILD)/host
JOBS ?= $(shell nproc)

.PHONY: all deps build test clean

all: build

deps:
	@scripts/install-deps

$(HOST)/CMakeCache.txt:
	cmake -S . -B $(HOST)

build: $(HOST)/CMakeCache.txt
	cmake --build $(HOST) -j $(JOBS)

test: deps
	$(MAKE) build
	ctest --test-dir $(HOST) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
