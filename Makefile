# make run  : install what the build needs, build the daemon, run twusbd in the foreground
# make test : install what the tests need, build every variant, run every test
# make install [PREFIX=/usr/local] : build the daemon, then install it, its systemd unit and the example configuration
# make bench [TWUSBD_BEFORE=path TWUSBD_BEFORE_NAME=text] : boot a server and a client guest on a shaped link and
#   compare twusbd with local usbfs and USB/IP, and with another twusbd binary (e.g. an older commit's, named
#   by the text in the results) when given (writes bench/results.*)
# make fuzz [FUZZ_SECONDS=300] [FUZZ_TARGETS="frame dispatch ..."] : run each fuzz target that long

SHELL := /bin/bash
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
BUILD_PACKAGES := cmake ninja-build g++ make pkg-config googletest libssl-dev liblz4-dev libavahi-core-dev
# Service discovery is checked against real peers: zeroconf and avahi-daemon in network namespaces.
DISCOVERY_TEST_PACKAGES := python3-zeroconf avahi-daemon iproute2 openssl util-linux
# systemd-analyze checks the installed service unit (systemd need not be running).
SERVICE_TEST_PACKAGES := systemd
# The fuzz targets: Debian's clang, its libFuzzer runtime, and llvm's coverage tools.
FUZZ_PACKAGES := clang libclang-rt-14-dev llvm
# The benchmark draws its chart with matplotlib (its quick run is a test too), shapes its link with tc and
# makes its filesystem image with mke2fs.
BENCH_PACKAGES := python3-matplotlib iproute2 e2fsprogs
TEST_PACKAGES := $(BUILD_PACKAGES) $(DISCOVERY_TEST_PACKAGES) $(SERVICE_TEST_PACKAGES) $(BENCH_PACKAGES) \
                 $(FUZZ_PACKAGES) $(shell cat tests/vm/packages.txt 2>/dev/null)
FUZZ_SECONDS ?= 300
FUZZ_TARGETS ?= frame dispatch config uevent sysfs lists command

.PHONY: run test build install deps test-deps vm-guest bench clean fuzz build-fuzz

define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
endef

# $(call configure_variant,dir,sanitizer) and $(call build_variant,dir,sanitizer)
# Always Ninja, which deps/test-deps install first. A build directory that an older
# Makefile configured with another generator is started afresh, since CMake refuses to
# change the generator of an existing build directory.
define configure_variant
	@if [ -f $(1)/CMakeCache.txt ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' $(1)/CMakeCache.txt; then \
	  echo "Reconfiguring $(1) with Ninja"; rm -rf $(1); \
	fi
	cmake -S . -B $(1) -G Ninja -DTWUSBD_SANITIZE=$(2) >/dev/null
endef

define build_variant
	$(call configure_variant,$(1),$(2))
	cmake --build $(1) -j $(JOBS)
endef

# The fuzz targets alone, with clang, ASan and UBSan, in build-fuzz.
define build_fuzz
	@if [ -f build-fuzz/CMakeCache.txt ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' build-fuzz/CMakeCache.txt; then \
	  rm -rf build-fuzz; \
	fi
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTWUSBD_SANITIZE=address -DTWUSBD_FUZZ=ON \
	  -DTWUSBD_BUILD_TESTS=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS)
endef

deps:
	$(call install_missing,$(BUILD_PACKAGES))

test-deps:
	$(call install_missing,$(TEST_PACKAGES))

# The daemon alone: running or installing it needs none of the test programs, which take
# most of a full build's time (make test builds them).
build: deps
	$(call configure_variant,build,)
	cmake --build build -j $(JOBS) --target twusbd

# config.ini holds commands run as root and the administration password: private to its
# owner (0600) as the daemon makes its own, whatever the umask.
run: build
	@[ -f config.ini ] || install -m 600 /dev/null config.ini
	./build/twusbd -r stdout -c config.ini

install: build
	cmake --install build --prefix $(PREFIX)

test: test-deps
	tests/check_conflict_markers.sh
	$(call build_variant,build,)
	$(call build_variant,build-asan,address)
	$(call build_variant,build-tsan,thread)
	ctest --test-dir build-asan -LE vm --output-on-failure -j $(JOBS)
	ctest --test-dir build-tsan -L threaded --output-on-failure -j $(JOBS)
	ctest --test-dir build --output-on-failure -j $(JOBS)
	$(call build_fuzz)
	ctest --test-dir build-fuzz -L fuzz --output-on-failure -j $(JOBS)

build-fuzz: test-deps
	$(call build_fuzz)

# Each target in turn for FUZZ_SECONDS; the corpus it grows stays in build-fuzz/fuzz-work.
fuzz: build-fuzz
	@status=0; for t in $(FUZZ_TARGETS); do \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  tests/fuzz/run_fuzzer.sh build-fuzz/fuzz/fuzz_$$t tests/fuzz/$$t build-fuzz/fuzz-work/$$t $(FUZZ_SECONDS) || status=1; \
	done; exit $$status

# The QEMU test guest alone (ctest -L vm builds it too, on its first run).
vm-guest: test-deps
	$(call configure_variant,build,)
	cmake --build build --target vm-guest

# The full benchmark (two guests; the method and its time in bench/README.md); the tables are printed at the end.
bench: test-deps
	$(call build_variant,build,)
	cmake --build build --target vm-guest
	/usr/bin/python3 tests/bench/bench_run.py --guest-dir build/tests/vm/guest --log-dir build/tests/vm/vm-logs \
	  --twusbd build/twusbd --usb-bench build/tests/bench/usb_bench --relay build/tests/bench/usbip_relay --out bench \
	  --twusbd-name "commit $$(git rev-parse --short HEAD 2>/dev/null || echo unknown)" \
	  $(if $(TWUSBD_BEFORE),--twusbd-before "$(TWUSBD_BEFORE)" --before-name "$(or $(TWUSBD_BEFORE_NAME),another twusbd binary)")

clean:
	rm -rf build build-asan build-tsan build-fuzz
