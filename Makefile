# Front door over CMake. `make test` installs what is missing, builds the
# host and device executables and runs every test and check.
BUILD ?= build
HOST := $(BUILD)/host
ARM := $(BUILD)/arm
JOBS ?= $(shell nproc)
# Debian's, which scripts/install-deps fills (the benchmark's plots).
PYTHON ?= /usr/bin/python3
# The process suites mostly wait on the programs they drive: one more.
TEST_JOBS ?= $(shell expr $(JOBS) + 1)

.PHONY: all deps build arm test device-test power-test demo-build demo demo-live dist bench soak clean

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

# One line a step with its time, the builds' own lines in build/*.log (their
# tail shown when one fails), then ctest's line a suite and its summary.
test: deps
	@scripts/step $(BUILD)/host.log "building the host tree $(HOST) (the first time, the board's Linux 2.6.18 too: a minute or two)" \
	    $(MAKE) --no-print-directory build
	@scripts/step $(BUILD)/arm.log "building the ARM tree $(ARM)" \
	    $(MAKE) --no-print-directory arm
	@echo "running the tests, $(TEST_JOBS) at a time; the first, device, boots an emulated" \
	    "ARM board and runs the device suite there (minutes, silent until it ends), and" \
	    "device-2.6.18 the same on Linux 2.6.18"
	@ctest --test-dir $(HOST) --output-on-failure -j $(TEST_JOBS)

# The device suite on an emulated ARM board, alone (BOARD=raspi0, the
# default, versatilepb or virt; BUSYBOX=1.1.3 or 1.2.1 for a BusyBox of
# 2006 as its sh, init and killall; KERNEL=2.6.18 for versatilepb's Linux
# of 2006, with BUSYBOX); make test runs it too, on raspi0, and on
# versatilepb with 2.6.18 and BusyBox 1.2.1.
device-test: deps
	@[ "$(BOARD)" != versatilepb ] || [ "$(KERNEL)" = 2.6.18 ] || scripts/install-deps kernel
	$(MAKE) build arm
	USB_SIGNAL_BOARD=$(BOARD) USB_SIGNAL_BUSYBOX=$(BUSYBOX) USB_SIGNAL_KERNEL=$(KERNEL) \
	    ctest --test-dir $(HOST) -R '^device$$' --output-on-failure

# Power cuts on the versatilepb board's flash (CUTS, 36 by default): the
# check to run before a release. Its kernel is built once, a few minutes
# (KERNEL=2.6.18: Linux of 2006, with BusyBox 1.2.1, about a minute).
power-test: deps
	@[ "$(or $(KERNEL),6.1)" != 6.1 ] || scripts/install-deps kernel
	$(MAKE) arm
	$(PYTHON) tests/device/power_cuts.py --arm $(ARM) --cuts $(or $(CUTS),36) \
	    --kernel $(or $(KERNEL),6.1)

# The relay on the simulated device, playing a USB session. Its own tree,
# without tests: it needs no test tools, and its build says a line or two.
DEMO := $(BUILD)/demo
demo-build:
	@scripts/install-deps demo
	@mkdir -p $(BUILD)
	@echo "building the relay and the simulated device in $(DEMO) ..."
	@{ [ -f $(DEMO)/CMakeCache.txt ] || cmake -S . -B $(DEMO) -DUSB_SIGNAL_TESTS=OFF; } \
	    > $(DEMO).log 2>&1 && cmake --build $(DEMO) -j $(JOBS) >> $(DEMO).log 2>&1 \
	    || { cat $(DEMO).log; exit 1; }

demo: demo-build
	@BUILD_DIR=$(DEMO) scripts/demo

# The same, driven by hand from another terminal with usb-sim-event; with
# APP=path/to/PagoraApp, your own application instead of the stand-in.
demo-live: demo-build
	@BUILD_DIR=$(DEMO) scripts/demo --live $(if $(APP),--app $(APP))

# The device tarball, from the ARM build.
dist: deps
	$(MAKE) arm
	scripts/make-dist $(ARM) $(BUILD)

# The relay against the floor of the design and a shell-script relay, on
# this PC and on an emulated board in counted instructions (BOARD=versatilepb,
# the default, raspi0, virt or none); the tables go to docs/performance.md,
# the plots beside it.
bench: deps
	@scripts/install-deps bench
	@[ "$(or $(BOARD),versatilepb)" != versatilepb ] || [ "$(KERNEL)" = 2.6.18 ] || \
	    scripts/install-deps kernel
	$(MAKE) build arm
	$(PYTHON) bench/bench.py bench --build $(HOST) --arm $(ARM) --doc docs/performance.md \
	    --board $(or $(BOARD),versatilepb) --kernel $(or $(KERNEL),6.1)

# 10,000 events against the relay: nothing lost, doubled, grown or left over;
# and 3,000 seeded steps of actions and faults against the supervisor's
# model, from fresh seeds (SEEDS=... to replay).
ifeq ($(origin SEEDS),undefined)
SEEDS := $(shell od -An -N8 -tu2 /dev/urandom | tr -s ' ' ',' | sed 's/^,//;s/,$$//')
endif
soak: deps
	$(MAKE) build
	$(PYTHON) tests/soak.py --build $(HOST)
	@echo "the model's seeds: $(SEEDS)"
	MODEL_SEEDS=$(SEEDS) MODEL_STEPS=750 ctest --test-dir $(HOST) -R '^init-script-model$$' \
	    --output-on-failure --timeout 7200

clean:
	rm -rf $(BUILD)
