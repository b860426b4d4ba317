# Entry points: `make run`, `make test` and `make check`. Each installs the
# package groups it needs first (scripts/install-deps.sh).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_ARGS ?=
# The sanitizer pass (AddressSanitizer + UndefinedBehaviorSanitizer) and the
# fuzzers (clang + libFuzzer) each build in a folder of their own.
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
FUZZ_BUILD_DIR ?= build-fuzz
# Suites that check packaging and installation rather than code run only in
# the normal pass.
ASAN_SKIP = ^e2e_(install|run_app)$$
# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = commands bridge_message settings_file capture_shortcut client_id_file connect_answer upload_answer retry_after update_manifest \
	minisign open_scope portal_picture capture_file server_content_type server_png_check server_options server_forms \
	server_request_start server_upload_key

SANITIZER_DIR = $(CURDIR)/tests/sanitizers
# Every report ends the process with a failure; the one known false report
# of the system JavaScript engine is suppressed by name. REPORTS, when set,
# sends reports to files there, so that those of programs that the tests
# start (the app under the end-to-end suites, the server) are not lost.
sanitizer_env = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1$(if $(REPORTS),:log_path=$(REPORTS)/asan) \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(SANITIZER_DIR)/ubsan.supp$(if $(REPORTS),:log_path=$(REPORTS)/ubsan) \
	LSAN_OPTIONS=suppressions=$(SANITIZER_DIR)/lsan.supp:print_suppressions=0 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1$(if $(REPORTS),:log_path=$(REPORTS)/tsan)

.PHONY: all deps deps-build deps-run deps-test configure build run test test-normal check test-asan test-tsan fuzz \
	bench clean format format-check

# Suites run side by side, two per core: most of their time goes to waiting
# on servers, windows and deadlines, not to computing. The end-to-end suites
# each get a loopback network of their own where the machine allows it;
# those that share the desktop account, or a port where they cannot, say so
# (RESOURCE_LOCK), and ctest keeps them apart. Under the sanitizers the
# suites compute several times as much: one per core.
JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))
ASAN_JOBS ?= $(shell nproc)

all: build

DEPS = scripts/install-deps.sh
deps:
	@$(DEPS)
deps-build:
	@$(DEPS) build
deps-run:
	@$(DEPS) build run
deps-test:
	@$(DEPS) build run test package

# Every C and C++ file git tracks, in the style of .clang-format.
FORMAT_FILES = git ls-files -z '*.cpp' '*.hpp' '*.c' '*.h'
format:
	@$(DEPS) format
	@$(FORMAT_FILES) | xargs -0 clang-format -i

format-check:
	@$(DEPS) format
	@$(FORMAT_FILES) | xargs -0 clang-format --dry-run --Werror

configure: deps-build
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR)

# Only the app and the server: on a machine that has built them, this starts
# in seconds.
run: deps-run configure
	@cmake --build $(BUILD_DIR) --target lumivora lumivora-server
	@scripts/run-app.sh $(BUILD_DIR)

# The normal pass, which replays every fuzz corpus; `make check` adds the
# same suites under AddressSanitizer and UndefinedBehaviorSanitizer.
test: test-normal

check: test-normal
	@$(MAKE) --no-print-directory test-asan

test-normal: deps-test
	@start=$$(date +%s); \
	$(MAKE) --no-print-directory build && \
	built=$$(date +%s) && echo "normal pass: build took $$(( built - start )) s" && \
	{ ctest --test-dir $(BUILD_DIR) --output-on-failure --timeout 600 -j $(JOBS); status=$$?; \
	echo "normal pass: tests took $$(( $$(date +%s) - built )) s"; exit $$status; }

test-asan: REPORTS = $(abspath $(ASAN_BUILD_DIR))/sanitizer-reports
test-asan: deps-test
	@start=$$(date +%s); \
	cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVORA_SANITIZE=ON \
		-DLUMIVORA_BUILD_BENCH=OFF $(CMAKE_ARGS) >/dev/null && \
	cmake --build $(ASAN_BUILD_DIR) && \
	built=$$(date +%s) && echo "sanitizer pass: build took $$(( built - start )) s" && \
	rm -rf $(REPORTS) && mkdir -p $(REPORTS) && \
	{ $(sanitizer_env) ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure --timeout 900 -j $(ASAN_JOBS) -E '$(ASAN_SKIP)'; status=$$?; \
	echo "sanitizer pass: tests took $$(( $$(date +%s) - built )) s"; \
	if [ -n "$$(ls -A $(REPORTS))" ]; then \
		for f in $(REPORTS)/*; do echo "=== $$f"; cat "$$f"; done; \
		echo "sanitizer pass: reports above"; status=1; \
	fi; exit $$status; }

# ThreadSanitizer: not part of `make check` (it needs its own full build).
test-tsan: deps-test
	@cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVORA_TSAN=ON \
		-DLUMIVORA_BUILD_BENCH=OFF $(CMAKE_ARGS) >/dev/null
	@cmake --build $(TSAN_BUILD_DIR)
	@$(sanitizer_env) ctest --test-dir $(TSAN_BUILD_DIR) --output-on-failure --timeout 900 -L 'unit|fuzz|server'

# Each target for FUZZ_SECONDS, starting from its corpus in the tree. New
# inputs go to the build folder; a crash leaves its input there too
# (crash-*), to be fixed and then added to the corpus.
fuzz:
	@$(DEPS) build fuzz
	@cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
		-DLUMIVORA_FUZZ=ON -DLUMIVORA_BUILD_TESTS=OFF -DLUMIVORA_BUILD_BENCH=OFF >/dev/null
	@ASAN_OPTIONS=detect_leaks=0 cmake --build $(FUZZ_BUILD_DIR) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@failed=""; for t in $(FUZZ_TARGETS); do \
		mkdir -p $(FUZZ_BUILD_DIR)/corpus/$$t $(FUZZ_BUILD_DIR)/artifacts/$$t; \
		echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
		$(sanitizer_env) $(FUZZ_BUILD_DIR)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
			-artifact_prefix=$(FUZZ_BUILD_DIR)/artifacts/$$t/ $(FUZZ_BUILD_DIR)/corpus/$$t fuzz/corpus/$$t \
			> $(FUZZ_BUILD_DIR)/artifacts/$$t/log 2>&1 || failed="$$failed $$t"; \
		grep -E '^stat::number_of_executed_units|^SUMMARY' $(FUZZ_BUILD_DIR)/artifacts/$$t/log; \
	done; \
	if [ -n "$$failed" ]; then echo "crashes in:$$failed (inputs and logs in $(FUZZ_BUILD_DIR)/artifacts)"; exit 1; fi

bench: deps-test
	@$(MAKE) --no-print-directory build
	@scripts/run-bench.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR) $(FUZZ_BUILD_DIR)

# Installing: `make install PREFIX=/opt/lumivora` (default /usr/local; DESTDIR
# works as usual). Binaries are stripped on the way.
PREFIX ?= /usr/local
DEB_BUILD_DIR ?= build-deb

.PHONY: install deb

install: build
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD_DIR) --prefix $(PREFIX) --strip

# The Debian package from a release build of its own, without the updater
# (the package manager updates it) and without tests; the .deb lands in
# $(DEB_BUILD_DIR).
deb:
	@$(DEPS) build package
	@cmake -S . -B $(DEB_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DLUMIVORA_UPDATER=OFF -DLUMIVORA_BUILD_TESTS=OFF -DLUMIVORA_BUILD_BENCH=OFF $(CMAKE_ARGS) >/dev/null
	@cmake --build $(DEB_BUILD_DIR)
	@cd $(DEB_BUILD_DIR) && cpack -G DEB
