# The two commands a newcomer needs: `make demo` and `make test`. Both set up the machine first, and every
# stage says how long it took.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVTAN_RELEASE=OFF
TIMED := scripts/timed
START := $(shell date +%s)

.PHONY: all setup configure build compile-db test demo clean fuzz test-sanitize test-tsan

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

# Tests built with AddressSanitizer and UndefinedBehaviorSanitizer in their own folder: by default every
# library's unit tests and the media tests that fit CI's time (SANITIZE_TESTS, what CI runs); SANITIZE_TESTS=all
# builds and runs every unit and media test program instead. Built for speed: no debug info, no optimisation.
# The libraries carry both sanitizers; the test programs' own sources carry AddressSanitizer only, since
# UndefinedBehaviorSanitizer's checks over gtest's expanded assertions make each test source take four times as
# long to compile while the code under test is already checked. AddressSanitizer's own dlopen hides the
# programs' run path from the speech runtime's loader, hence the library path.
SANITIZE_DIR ?= build-sanitize
SANITIZE_TESTS ?= common_tests capsule_tests timeline_tests engine_tests color_tests audio_tests text_tests \
  tracking_tests mac_helper_tests media_tools_tests render_tests compositing_tests cutout_tests speech_tests \
  edit_tests camera_solve_tests common_media_tests media_tools_media_tests audio_media_tests cutout_media_tests \
  speech_media_tests camera_solve_media_tests edit_media_tests
# The sanitizers' instrumentation makes GCC's flow analysis report uninitialised reads inside std::function
# and std::regex that the plain build does not see; those reports are switched off here only.
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
  -Wno-maybe-uninitialized
ifeq ($(SANITIZE_TESTS),all)
SANITIZE_TARGETS = $$(ninja -C $(SANITIZE_DIR) -t targets all | grep -oE '^[a-z0-9_]+_tests:' | tr -d : | \
  grep -v -e '^e2e_' -e '_x11_')
SANITIZE_CTEST := -L '^(unit|media)$$'
else
SANITIZE_TARGETS = $(SANITIZE_TESTS)
# A folder's unit and media programs share its test prefix; the tests of a program not built are named apart.
SANITIZE_CTEST := -L '^(unit|media)$$' \
  -R '^($(subst $() ,|,$(sort $(patsubst %_media,%,$(patsubst %_tests,%,$(SANITIZE_TESTS))))))\.'
endif
test-sanitize: setup
	@$(TIMED) sanitize-configure cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
	  -DKOVTAN_RELEASE=OFF "-DCMAKE_CXX_FLAGS_SANITIZE=-O0 -g0" "-DCMAKE_C_FLAGS_SANITIZE=-O0 -g0" \
	  "-DCMAKE_C_FLAGS=$(SANITIZE_FLAGS)" "-DCMAKE_CXX_FLAGS=$(SANITIZE_FLAGS)" \
	  "-DKOVTAN_TEST_CXX_FLAGS=-O0;-g0;-fno-sanitize=undefined" \
	  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
	@$(TIMED) sanitize-build cmake --build $(SANITIZE_DIR) -j $(JOBS) --target $(SANITIZE_TARGETS)
	@cd $(SANITIZE_DIR) && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1 LD_LIBRARY_PATH=$(CURDIR)/third_party/onnxruntime/lib \
	  $(CURDIR)/$(TIMED) sanitize-tests ctest --output-on-failure -j $(JOBS) --timeout 900 $(SANITIZE_CTEST)

# The tests that start threads (child drains, the frame feed, the pool, the service stand-in, the media store,
# FFT planning, hardware-encoder detection, the server session, the compositors' and the cutout loop's
# children, the tracking frame source's decode-ahead, a render whose sources, base clips and layer clips all go
# through their worker pools and a join in stages, a transcription with the speech model's own threads, and the
# desktop helper's command, accessibility and watch threads in a session that clicks and types and at a stop),
# built with ThreadSanitizer in their own folder. Only the suites that run threads are picked from the programs that
# mostly draw pixels (TSAN_CTEST). The helper runs as a child: its reports, like the test programs' own, go
# to files in TSAN_REPORTS, and any file there fails the leg. tests/tsan.supp names the reports that come from
# inside libraries not built with it.
TSAN_DIR ?= build-tsan
TSAN_TESTS ?= common_tests capsule_tests media_tools_tests media_tools_media_tests engine_tests audio_tests \
  compositing_tests compositing_media_tests tracking_media_tests cutout_media_tests render_media_tests \
  speech_media_tests mac_helper_tests mac_helper_x11_tests
TSAN_PICK := ^(common|capsule|media_tools|engine)\. ^audio\.FftBackend\. ^tracking\.FrameSourceMediaTest\. \
  ^compositing\.(FrameCompositor|NativeCompositor|LayerPipeTest|FrameStream|LayerPipeWithFfmpeg)\. ^cutout\.CutoutLoop\. \
  ^render\.(ParallelRender\.|TrackJoinMedia\.AJoinInStages) \
  ^speech\.(LocalProviderTest\.|SpeechMediaTest\.GeneratedModel) \
  ^mac_helper\.(LineReader|CallThread|HelperOnX11\.(ClicksAndTextReachTheWidgets|TerminationLetsGo))
TSAN_CTEST ?= -R '$(subst $() ,|,$(strip $(TSAN_PICK)))'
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
	@$(TIMED) tsan-build cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TESTS)
	@rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	@cd $(TSAN_DIR) && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp second_deadlock_stack=1 \
	  log_path=$(TSAN_REPORTS)/report" LD_LIBRARY_PATH=$(CURDIR)/third_party/onnxruntime/lib \
	  $(CURDIR)/$(TIMED) tsan-tests ctest --output-on-failure -j $(JOBS) --timeout 900 $(TSAN_CTEST); \
	  status=$$?; reports=$$(ls $(TSAN_REPORTS)); \
	  if [ -n "$$reports" ]; then cat $(TSAN_REPORTS)/*; echo "== ThreadSanitizer reports: $$reports"; exit 1; fi; \
	  exit $$status

clean:
	rm -rf $(BUILD_DIR) out
