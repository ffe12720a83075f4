# The two commands a new user needs: `make run` and `make test`.
# Both install what is missing (Debian 12 packages). `make run` builds the
# optimised g++ tree in build/; `make test` builds the sanitized clang tree in
# build-asan/ and runs the whole suite on it (docs/build.md).
BUILD_DIR ?= build
ASAN_DIR ?= $(BUILD_DIR)-asan
JOBS ?= $(shell nproc)
STATE_DIR ?= /var/lib/unicorv
# One compile cache for every checkout: paths under the checkout are hashed
# relative to it and the working directory is left out, so a clone in another
# folder rebuilds from the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# A precompiled header set is hashed by the checksum written beside it
# (scripts/pch_sum.py), which leaves the checkout's path out.
export CCACHE_PCH_EXTSUM := true
export CCACHE_MAXSIZE ?= 20G

.PHONY: all deps configure build build-report test test-release clang-check asan run bench fuzz tsan clean

all: build

deps:
	@bash scripts/deps.sh

$(BUILD_DIR)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Where the last build's time went: per folder and the slowest units.
build-report:
	@python3 scripts/build_report.py $(BUILD_DIR)

# The whole suite, end-to-end tests included, on one tree built by clang
# with AddressSanitizer and UndefinedBehaviorSanitizer (no recovery, leaks
# checked at exit) and the lock analysis as errors (-Werror=thread-safety):
# a memory fault fails the run like a failing test.
test: deps $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)
	@bash scripts/asan.sh $(ASAN_DIR) $(JOBS)

# The same suite on the optimised g++ tree.
test-release: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

# clang over every unit without code generation and without the
# precompiled headers: shows a unit that does not include what it uses.
clang-check: configure
	@python3 scripts/clang_check.py $(BUILD_DIR) $(JOBS)

$(ASAN_DIR)/build.ninja: CMakeLists.txt | deps
	CC=clang CXX=clang++ cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DUNICORV_SANITIZE=address,undefined

asan: test

# Only what it runs: the binary and the pause program (make build builds every target).
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target unicorv unicorv-pause
	@bash scripts/run.sh $(BUILD_DIR)/unicorv $(STATE_DIR) $(BUILD_DIR)/cmd/pause/unicorv-pause

bench: configure
	@UNICORV_DEPS_BENCH=1 bash scripts/deps.sh
	cmake $(BUILD_DIR) >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benches
	@bash scripts/bench.sh $(BUILD_DIR)

# libFuzzer targets, built with clang into their own tree and run JOBS at a
# time; crashers land in $(BUILD_DIR)-fuzz/fuzz/<target>/: make fuzz FUZZ_SECONDS=60
FUZZ_SECONDS ?= 30
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_DIR)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUNICORV_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(BUILD_DIR)-fuzz -j $(JOBS) --target fuzzers
	@bash scripts/fuzz.sh $(BUILD_DIR)-fuzz $(FUZZ_SECONDS) $(JOBS)

# The tests of hoard/, machinery/ and client/ under ThreadSanitizer, in their own tree.
tsan: deps
	cmake -S . -B $(BUILD_DIR)-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	@bash scripts/tsan.sh $(BUILD_DIR)-tsan $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(BUILD_DIR)-fuzz $(BUILD_DIR)-tsan

# Many more SIGKILL rounds of the store (one member, and the leader of three)
# than make test runs: make crash-test ROUNDS=500
.PHONY: crash-test
crash-test: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target unicorv
	cd test/e2e/hoard && UNICORV_BIN=$(abspath $(BUILD_DIR))/unicorv ROUNDS=$${ROUNDS:-200} /usr/bin/python3 -m unittest -v crash_test
	cd test/e2e/hoard && UNICORV_BIN=$(abspath $(BUILD_DIR))/unicorv ROUNDS=$${ROUNDS:-200} /usr/bin/python3 -m unittest -v cluster_test.LeaderKill

# Many more SIGKILL rounds of the API server than make test runs: make apiserver-crash-test ROUNDS=50
.PHONY: apiserver-crash-test
apiserver-crash-test: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target unicorv
	cd test/e2e/apiserver && UNICORV_BIN=$(abspath $(BUILD_DIR))/unicorv ROUNDS=$${ROUNDS:-50} /usr/bin/python3 -m unittest -v crash_test
