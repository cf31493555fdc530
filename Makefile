# Top-level driver: `make` builds build/tarn and build/glob386, `make test` runs every test.
# Only `make test` and `make check-asan` need the test tools (GoogleTest, GNU parallel, man):
# a plain `make` and `make install` build without them.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# TOOL:PACKAGE pairs: a command name (or the path of a file) and the Debian package that has it.
BUILD_TOOLS = bison:bison cmake:cmake g++:g++ /usr/include/ndbm.h:libgdbm-compat-dev \
  /usr/include/crypt.h:libcrypt-dev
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

# Every C++ source follows .clang-format; `make format` rewrites, `make check-format` only looks.
FORMAT_FILES = $(wildcard src/*/*.cpp src/*/*.h tests/unit/*.cpp tests/unit/*.h tests/bench/*.cpp tests/fuzz/libfuzzer/*.cpp tests/fuzz/libfuzzer/*.h)

.PHONY: format check-format all build test check-asan asan-build fuzz fuzz-ci fuzz-build fuzz-afl install clean deps test-deps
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

format:
	$(call need,clang-format:clang-format)
	clang-format -i $(FORMAT_FILES)

check-format:
	$(call need,clang-format:clang-format)
	@bad=0; for f in $(FORMAT_FILES); do \
	  clang-format $$f | cmp -s - $$f || { echo "not formatted: $$f (make format)"; bad=1; }; \
	done; exit $$bad

check-asan: deps test-deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON -DTARN_REQUIRE_TESTS=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS)

asan-build: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON >/dev/null
	cmake --build build-asan -j $(JOBS) --target tarn glob386

# Fuzzing against the sanitizer build. FUZZ_TIME seconds in all (about 70% for whole scripts,
# the rest for the in-process pattern and parser targets when clang++ is there); FUZZ_SEED
# fixes the generator, FUZZ_COUNT runs that many scripts instead of a time. New crashes are
# minimised into tests/fuzz/crashes/, where each becomes a test.
FUZZ_TIME ?= 600
FUZZ_SEED ?=
FUZZ_COUNT ?=
FUZZ_JOBS ?= 1
FUZZ_ARGS = --tarn build-asan/tarn --jobs $(FUZZ_JOBS) $(if $(FUZZ_SEED),--seed $(FUZZ_SEED)) $(if $(FUZZ_COUNT),--count $(FUZZ_COUNT))

fuzz: asan-build
	@status=0; \
	if command -v clang++ >/dev/null 2>&1; then \
	  $(MAKE) --no-print-directory fuzz-build || exit 1; \
	  python3 tests/fuzz/campaign.py $(FUZZ_ARGS) --time $$(( $(FUZZ_TIME) * 7 / 10 )) || status=1; \
	  python3 tests/fuzz/libfuzzer_run.py --time $$(( $(FUZZ_TIME) * 3 / 20 )) $(if $(FUZZ_SEED),--seed $(FUZZ_SEED)) \
	    build-fuzz/fuzz_regex build-fuzz/fuzz_parse || status=1; \
	else \
	  echo "clang++ not found: only whole scripts are fuzzed (install the Debian package clang)"; \
	  python3 tests/fuzz/campaign.py $(FUZZ_ARGS) --time $(FUZZ_TIME) || status=1; \
	fi; \
	exit $$status

# CI: about a minute, the same scripts every time, nothing kept (a crash fails the run).
fuzz-ci: asan-build
	python3 tests/fuzz/campaign.py --tarn build-asan/tarn --seed 20261213 --count $(or $(FUZZ_COUNT),400) --no-save

fuzz-build: deps
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTARN_SANITIZE=ON -DTARN_FUZZ=ON >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzz_regex fuzz_parse

# AFL++ on the whole interpreter for FUZZ_TIME seconds; crashes are checked and kept through
# the sanitizer build.
fuzz-afl: asan-build
	$(call need,afl-fuzz:afl++)
	cmake -S . -B build-afl -DCMAKE_CXX_COMPILER=afl-clang-fast++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build-afl -j $(JOBS) --target tarn glob386
	python3 tests/fuzz/afl_run.py --time $(FUZZ_TIME) build-afl/tarn

install: build
	cmake --install build --prefix $(PREFIX)

clean:
	rm -rf build build-asan build-fuzz build-afl
