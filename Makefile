# Top-level entry points. `make demo` and `make test` install what is
# missing, configure and build the presets they need, and run.
JOBS ?= $(shell nproc)
PRESETS := linux32 linux64 win32 win64 linux32-asan linux32-fuzz
NATIVE_PRESETS := linux32-asan linux32 linux64 linux32-fuzz
FUZZ_SECONDS ?= 60
# Every build and test stage records its wall and CPU time in build/stages/
# (scripts/stage-time.sh); `make test` ends with the table.
STAGE := bash scripts/stage-time.sh

.PHONY: demo test deps build $(addprefix build-,$(PRESETS)) native-tests run-native-tests e2e run-e2e \
        $(addprefix test-,$(NATIVE_PRESETS)) $(addprefix run-test-,$(NATIVE_PRESETS)) fuzz clean stage-times

deps:
	@mkdir -p build
	@$(STAGE) deps bash scripts/install-deps.sh

# Build output goes to build/<preset>.log; on failure its end is shown.
# Under `make -jN` (as `make test` and `make build` run) the presets build
# side by side and share the N jobs: cmake's make joins this make's job
# server, so -j is passed only to a build started on its own.
$(addprefix build-,$(PRESETS)): build-%: deps
	@mkdir -p build
	+@$(STAGE) build-$* bash scripts/build-preset.sh $* $(if $(findstring jobserver,$(MAKEFLAGS)),,$(JOBS))

build:
	@$(MAKE) --no-print-directory -j$(JOBS) $(addprefix build-,$(PRESETS))

# The main job: the whole board under Wine through the real DLLs (settings
# plug-in and update library), on a fresh virtual board; the native board
# tool makes its signing key and the capsule.
demo: build-win32 build-linux64
	@bash scripts/demo.sh

# One preset's suites; ctest starts the costliest tests first (COST).
# test-P builds P first; run-test-P runs what is built.
$(addprefix test-,$(NATIVE_PRESETS)): test-%: build-%
	@$(MAKE) --no-print-directory run-test-$*
$(addprefix run-test-,$(NATIVE_PRESETS)): run-test-%:
	@$(STAGE) test-$* ctest --preset $* -j $(JOBS)

# The sanitizer suites first: they hold the longest tests.
native-tests: $(addprefix build-,$(NATIVE_PRESETS))
	@$(MAKE) --no-print-directory run-native-tests
run-native-tests:
	@$(MAKE) --no-print-directory -j1 -k $(addprefix run-test-,$(NATIVE_PRESETS))

e2e: build-win32 build-win64 build-linux64 build-linux32
	@$(MAKE) --no-print-directory run-e2e
run-e2e:
	@$(STAGE) test-e2e bash tests/e2e/run.sh -j $(JOBS)

# Builds first (all presets side by side), then the native suites one
# preset after another; on 8 cores or more the Wine tests run beside them.
test:
	@rm -rf build/stages
	@$(MAKE) --no-print-directory build
	@if [ $(JOBS) -ge 8 ]; then \
	  $(MAKE) --no-print-directory -j2 -O run-native-tests run-e2e; \
	else \
	  $(MAKE) --no-print-directory -k run-native-tests run-e2e; \
	fi; rc=$$?; $(STAGE) --report; exit $$rc

stage-times:
	@$(STAGE) --report

# Each fuzz target for FUZZ_SECONDS; new corpus entries and crashes land in
# the directory it names (see README).
fuzz: build-linux32-fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh

clean:
	rm -rf build
