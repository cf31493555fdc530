# Top-level driver: `make` builds build/tarn and build/glob386, `make test` runs every test.
# Only `make test` and `make check-asan` need the test tools (GoogleTest, GNU parallel, man):
# a plain `make` and `make install` build without them.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# TOOL:PACKAGE pairs: a command name (or the path of a file) and the Debian package that has it.
BUILD_TOOLS = bison:bison cmake:cmake g++:g++
TEST_TOOLS = /usr/include/gtest/gtest.h:libgtest-dev parallel:parallel man:man-db groff:groff-base

# Installs the missing ones when root with apt-get, otherwise stops naming the package.
define need
	@for pair in $(1); do \
	  tool=$${pair%%:*}; pkg=$${pair##*:}; \
	  case $$tool in /*) [ -e $$tool ] && continue;; *) command -v $$tool >/dev/null 2>&1 && continue;; esac; \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    echo "installing $$pkg"; \
	    apt-get install -y $$pkg >/dev/null 2>&1 || { apt-get update >/dev/null && apt-get install -y $$pkg >/dev/null; } || exit 1; \
	  else echo "missing $$tool: install the Debian package $$pkg"; exit 1; fi; \
	done
endef

.PHONY: all build test check-asan install clean deps test-deps
.NOTPARALLEL:

all: build

deps:
	$(call need,$(BUILD_TOOLS))

test-deps:
	$(call need,$(TEST_TOOLS))

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)

test: CMAKE_FLAGS += -DTARN_REQUIRE_TESTS=ON
test: test-deps build
	cd build && ctest --output-on-failure -j $(JOBS)

check-asan: deps test-deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON -DTARN_REQUIRE_TESTS=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS)

install: build
	cmake --install build --prefix $(PREFIX)

clean:
	rm -rf build build-asan
