# Top-level entry points. `make demo` and `make test` install what is
# missing, configure and build the presets they need, and run.
JOBS ?= $(shell nproc)
PRESETS := linux32 linux64 win32 win64 linux32-asan linux32-fuzz
FUZZ_SECONDS ?= 60

.PHONY: demo test deps build $(addprefix build-,$(PRESETS)) native-tests e2e fuzz clean

deps:
	@bash scripts/install-deps.sh

# Build output goes to build/<preset>.log; on failure its end is shown.
$(addprefix build-,$(PRESETS)): build-%: deps
	@mkdir -p build
	@cmake --preset $* > build/$*.log 2>&1 || { cat build/$*.log; exit 1; }
	@cmake --build --preset $* -j $(JOBS) >> build/$*.log 2>&1 || { grep -E "error|Error" build/$*.log | head -40; tail -40 build/$*.log; exit 1; }
	@echo "built $*"

build: $(addprefix build-,$(PRESETS))

# The main job: the whole board under Wine through the real DLLs (settings
# plug-in and update library), on a fresh virtual board; the native board
# tool makes its signing key and the capsule.
demo: build-win32 build-linux64
	@bash scripts/demo.sh

native-tests: build-linux32 build-linux64 build-linux32-asan build-linux32-fuzz
	ctest --preset linux32 -j $(JOBS)
	ctest --preset linux64 -j $(JOBS)
	ctest --preset linux32-asan -j $(JOBS)
	ctest --preset linux32-fuzz -j $(JOBS)

e2e: build-win32 build-win64 build-linux64 build-linux32
	bash tests/e2e/run.sh

test: native-tests e2e

# Each fuzz target for FUZZ_SECONDS; new corpus entries and crashes land in
# the directory it names (see README).
fuzz: build-linux32-fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh

clean:
	rm -rf build
