# make run  : install what the build needs, build, run twusbd in the foreground
# make test : install what the tests need, build every variant, run every test

SHELL := /bin/bash
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
BUILD_PACKAGES := cmake ninja-build g++ make pkg-config googletest libssl-dev liblz4-dev libavahi-core-dev
# Service discovery is checked against real peers: zeroconf and avahi-daemon in network namespaces.
DISCOVERY_TEST_PACKAGES := python3-zeroconf avahi-daemon iproute2 openssl util-linux
TEST_PACKAGES := $(BUILD_PACKAGES) $(DISCOVERY_TEST_PACKAGES) $(shell cat tests/vm/packages.txt 2>/dev/null)

.PHONY: run test build deps test-deps clean

define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
endef

# $(call build_variant,dir,sanitizer)
define build_variant
	cmake -S . -B $(1) $(GENERATOR) -DTWUSBD_SANITIZE=$(2) >/dev/null
	cmake --build $(1) -j $(JOBS)
endef

deps:
	$(call install_missing,$(BUILD_PACKAGES))

test-deps:
	$(call install_missing,$(TEST_PACKAGES))

build: deps
	$(call build_variant,build,)

run: build
	@[ -f config.ini ] || : > config.ini
	./build/twusbd -r stdout -c config.ini

test: test-deps
	$(call build_variant,build,)
	$(call build_variant,build-asan,address)
	$(call build_variant,build-tsan,thread)
	ctest --test-dir build-asan -LE vm --output-on-failure -j $(JOBS)
	ctest --test-dir build-tsan -L threaded --output-on-failure -j $(JOBS)
	ctest --test-dir build --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan
