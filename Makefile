# Top-level driver: `make` builds build/tarn and build/glob386, `make test` runs every test.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test check-asan install clean deps

all: build

deps:
	@for pair in bison:bison cmake:cmake g++:g++; do \
	  tool=$${pair%%:*}; pkg=$${pair##*:}; \
	  if ! command -v $$tool >/dev/null 2>&1; then \
	    if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	      echo "installing $$pkg"; apt-get install -y $$pkg >/dev/null || { apt-get update >/dev/null && apt-get install -y $$pkg >/dev/null; } || exit 1; \
	    else echo "missing $$tool: install the Debian package $$pkg"; exit 1; fi; \
	  fi; \
	done
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    apt-get install -y libgtest-dev >/dev/null || { apt-get update >/dev/null && apt-get install -y libgtest-dev >/dev/null; } || exit 1; \
	  else echo "missing GoogleTest: install the Debian package libgtest-dev"; exit 1; fi; \
	fi

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

check-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS)

install: build
	cmake --install build --prefix $(PREFIX)

clean:
	rm -rf build build-asan
