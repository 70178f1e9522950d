# The two commands a newcomer needs: `make demo` and `make test`. Both set up the machine first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVTAN_RELEASE=OFF

.PHONY: all setup configure build test demo clean fuzz test-sanitize

all: build

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Coverage-guided fuzzing of every reader of outside input (clang, libFuzzer, ASan + UBSan), FUZZ_SECONDS each.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_FLAGS := -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer
fuzz:
	@scripts/setup --fuzz
	@cmake -S . -B $(FUZZ_DIR) -G Ninja $(CMAKE_FLAGS) -DKOVTAN_BUILD_TESTS=OFF -DKOVTAN_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "-DCMAKE_C_FLAGS=$(FUZZ_FLAGS)" \
	  "-DCMAKE_CXX_FLAGS=$(FUZZ_FLAGS)" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target kovtan_fuzzers
	@fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS)

# The unit and media tests built with AddressSanitizer and UndefinedBehaviorSanitizer in their own folder.
# SANITIZE_LABELS=unit builds and runs only the unit test programs (what CI runs).
SANITIZE_DIR ?= build-sanitize
SANITIZE_LABELS ?= unit|media
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
test-sanitize: setup
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja $(CMAKE_FLAGS) -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
	  "-DCMAKE_C_FLAGS=$(SANITIZE_FLAGS)" "-DCMAKE_CXX_FLAGS=$(SANITIZE_FLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS) --target $$(ninja -C $(SANITIZE_DIR) -t targets all | \
	  grep -oE '^[a-z_]+_tests:' | tr -d : | grep -v -e '^cmake_' -e '^e2e_' | \
	  { if [ "$(SANITIZE_LABELS)" = unit ]; then grep -v _media_tests; else cat; fi; })
	@cd $(SANITIZE_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -L '^($(SANITIZE_LABELS))$$'

demo: build
	@tools/demo/run $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) out
