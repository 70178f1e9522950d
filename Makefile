# The two commands a newcomer needs: `make demo` and `make test`. Both set up the machine first, and every
# stage says how long it took.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# DEBUG_INFO=0 leaves debug info out of the plain build (a third less compile time; what CI builds).
DEBUG_INFO ?= 1
DEBUG_FLAG := $(if $(filter 0,$(DEBUG_INFO)),-g0,-g)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVTAN_RELEASE=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $(DEBUG_FLAG) -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 $(DEBUG_FLAG) -DNDEBUG"
TIMED := scripts/timed
START := $(shell date +%s)

.PHONY: all setup configure build compile-db test demo clean fuzz sanitize-configure test-sanitize test-tsan

all: build compile-db

setup:
	@$(TIMED) setup scripts/setup

configure: setup
	@$(TIMED) configure cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@$(TIMED) build cmake --build $(BUILD_DIR) -j $(JOBS)

# Editors and clang-tidy: one compile command per source in compile_commands.json at the top of the tree
# (clangd's first place to look). The build compiles unity batches, whose entries would hide the files inside
# them, so the commands come from a configure of its own without batches; nothing is compiled there.
compile-db: setup
	@$(TIMED) compile-db cmake -S . -B $(BUILD_DIR)-compile-db -G Ninja $(CMAKE_FLAGS) -DKOVTAN_UNITY=OFF >/dev/null
	@cp $(BUILD_DIR)-compile-db/compile_commands.json compile_commands.json

# The longest tests start first (scripts/ctest-costs seeds ctest's own record of how long each test took).
test: build
	@scripts/ctest-costs $(BUILD_DIR)
	@$(TIMED) tests sh -c 'cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 1800'
	@echo "== make test: $$(($$(date +%s) - $(START))) s in all"

# Only what the demo runs: the engine and the demo driver (with the stand-in service it talks to).
demo: configure
	@$(TIMED) build cmake --build $(BUILD_DIR) -j $(JOBS) --target kovtan-engine kovtan-demo-render
	@tools/demo/run $(BUILD_DIR)

# One sanitized build (clang, AddressSanitizer and UndefinedBehaviorSanitizer, no debug info, no optimisation)
# in its own folder serves both the sanitized tests and the fuzz harnesses, so CI compiles the libraries under
# the sanitizers once: everything also carries libFuzzer's coverage counters (fuzzer-no-link), which only the
# harnesses, linked with libFuzzer's main, read. clang compiles this build in about 60 % of gcc's time. The test
# programs' own sources leave UndefinedBehaviorSanitizer out (its checks over the expanded assertions cost
# compile time while the code under test is already checked). AddressSanitizer's own dlopen hides the
# programs' run path from the speech runtime's loader, hence the library path.
SANITIZE_DIR ?= build-sanitize
SANITIZE_FLAGS := -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer
sanitize-configure:
	@scripts/setup --fuzz
	@# A folder configured with gcc (as this leg once was) is started afresh: cmake would stop on the change.
	@if [ -f $(SANITIZE_DIR)/CMakeCache.txt ] && \
	  ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$$' $(SANITIZE_DIR)/CMakeCache.txt; then rm -rf $(SANITIZE_DIR); fi
	@$(TIMED) sanitize-configure cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
	  -DKOVTAN_RELEASE=OFF -DKOVTAN_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  "-DCMAKE_CXX_FLAGS_SANITIZE=-O0 -g0" "-DCMAKE_C_FLAGS_SANITIZE=-O0 -g0" \
	  "-DCMAKE_C_FLAGS=$(SANITIZE_FLAGS)" "-DCMAKE_CXX_FLAGS=$(SANITIZE_FLAGS)" \
	  "-DKOVTAN_TEST_CXX_FLAGS=-O0;-g0;-fno-sanitize=undefined" \
	  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null

# Coverage-guided fuzzing of every reader of outside input from the sanitized build, FUZZ_SECONDS each.
FUZZ_SECONDS ?= 60
fuzz: sanitize-configure
	@$(TIMED) fuzz-build cmake --build $(SANITIZE_DIR) -j $(JOBS) --target kovtan_fuzzers
	@$(TIMED) fuzz fuzz/run $(SANITIZE_DIR) $(FUZZ_SECONDS)

# The sanitized tests: by default every library's unit tests and the media tests that fit CI's time
# (SANITIZE_TESTS, what CI runs, the longest programs first); SANITIZE_TESTS=all builds and runs every unit and
# media test program instead. Each program runs whole, once (scripts/run-programs).
SANITIZE_TESTS ?= compositing_tests camera_solve_tests color_tests cutout_media_tests audio_media_tests \
  media_tools_media_tests render_tests camera_solve_media_tests audio_tests speech_media_tests common_tests \
  engine_tests text_tests tracking_tests mac_helper_tests common_media_tests edit_media_tests capsule_tests \
  speech_tests edit_tests media_tools_tests timeline_tests cutout_tests
ifeq ($(SANITIZE_TESTS),all)
SANITIZE_TARGETS = $$(ninja -C $(SANITIZE_DIR) -t targets all | grep -oE '^[a-z0-9_]+_tests:' | tr -d : | \
  grep -v -e '^e2e_' -e '_x11_')
else
SANITIZE_TARGETS = $(SANITIZE_TESTS)
endif
test-sanitize: sanitize-configure
	@$(TIMED) sanitize-build cmake --build $(SANITIZE_DIR) -j $(JOBS) --target $(SANITIZE_TARGETS)
	@ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1 LD_LIBRARY_PATH=$(CURDIR)/third_party/onnxruntime/lib \
	  $(TIMED) sanitize-tests scripts/run-programs $(SANITIZE_DIR) $(JOBS) 1800 $(SANITIZE_TARGETS)

# The tests that start threads (child drains, the frame feed, the pool, the service stand-in, the media store,
# FFT planning, hardware-encoder detection, the server session, the compositors' and the cutout loop's
# children, the tracking frame source's decode-ahead, a render whose sources, base clips and layer clips all go
# through their worker pools and a join in stages, a transcription with the speech model's own threads, and the
# desktop helper's command, accessibility and watch threads in a session that clicks and types and at a stop),
# built with ThreadSanitizer in their own folder. Only the suites that run threads are picked from the programs that
# mostly draw pixels (TSAN_TESTS: each program with a filter of its suites, the longest first; each runs whole,
# once, through scripts/run-programs, since ThreadSanitizer's start costs most of a second a process). The helper runs as a child: its reports, like the test programs' own, go
# to files in TSAN_REPORTS, and any file there fails the leg. tests/tsan.supp names the reports that come from
# inside libraries not built with it.
TSAN_DIR ?= build-tsan
TSAN_TESTS ?= render_media_tests='ParallelRender.*:TrackJoinMedia.AJoinInStages*' \
  speech_media_tests='LocalProviderTest.*:SpeechMediaTest.GeneratedModel*' \
  mac_helper_x11_tests='CallThread.*:HelperOnX11.ClicksAndTextReachTheWidgets*:HelperOnX11.TerminationLetsGo*' \
  compositing_media_tests='FrameStream.*:LayerPipeWithFfmpeg.*' cutout_media_tests='CutoutLoop.*' \
  tracking_media_tests='FrameSourceMediaTest.*' media_tools_media_tests engine_tests common_tests capsule_tests \
  media_tools_tests compositing_tests='FrameCompositor.*:NativeCompositor.*:LayerPipeTest.*' \
  audio_tests='FftBackend.*' mac_helper_tests='LineReader.*'
TSAN_REPORTS := $(CURDIR)/$(TSAN_DIR)/tsan-reports
# As in the sanitized leg, GCC's flow analysis at -O1 reports uninitialised reads in std::optional that the plain
# build does not see; those reports are switched off here only. The test programs' own sources are built
# unoptimised (a third less compile time for each): the code under test is in the libraries, at -O1.
TSAN_FLAGS := -fsanitize=thread -fno-omit-frame-pointer -Wno-maybe-uninitialized
test-tsan: setup
	@$(TIMED) tsan-configure cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DKOVTAN_RELEASE=OFF \
	  "-DCMAKE_CXX_FLAGS_TSAN=-O1 -g1" "-DCMAKE_C_FLAGS_TSAN=-O1 -g1" \
	  "-DCMAKE_C_FLAGS=$(TSAN_FLAGS)" "-DCMAKE_CXX_FLAGS=$(TSAN_FLAGS)" "-DKOVTAN_TEST_CXX_FLAGS=-O0;-g0" \
	  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread" >/dev/null
	@$(TIMED) tsan-build cmake --build $(TSAN_DIR) -j $(JOBS) --target $(foreach t,$(TSAN_TESTS),$(firstword $(subst =, ,$(t))))
	@rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	@TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp second_deadlock_stack=1 \
	  log_path=$(TSAN_REPORTS)/report" LD_LIBRARY_PATH=$(CURDIR)/third_party/onnxruntime/lib \
	  $(TIMED) tsan-tests scripts/run-programs $(TSAN_DIR) $(JOBS) 1800 $(TSAN_TESTS); \
	  status=$$?; reports=$$(ls $(TSAN_REPORTS)); \
	  if [ -n "$$reports" ]; then cat $(TSAN_REPORTS)/*; echo "== ThreadSanitizer reports: $$reports"; exit 1; fi; \
	  exit $$status

clean:
	rm -rf $(BUILD_DIR) out
