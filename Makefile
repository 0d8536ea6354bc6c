# Entry points: `make test`, `make demo`, `make bench` (and `make test-sanitize` for CI), `make fuzz`.
PYTHON ?= python3
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
JOBS ?= $(shell nproc)
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(shell nproc)
FUZZ_HARNESSES = saved_forms compression text_parsers tokenizers model_config
# Limits that turn a blow-up into a finding.
FUZZ_LIMITS = -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10

CMAKE_ARGS = -G Ninja \
	-DPython_EXECUTABLE=$$(command -v $(PYTHON)) \
	-Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir)

.PHONY: setup build test test-sanitize fuzz-build fuzz demo bench install clean

setup:
	@./scripts/setup.sh

build: setup
	@./scripts/timed.sh configure cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS) -DLUMORA_BUILD_BENCH=ON > /dev/null
	@./scripts/timed.sh build cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@./scripts/timed.sh ctest ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure
	@PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python LUMORA_BUILD_DIR=$(CURDIR)/$(BUILD_DIR) \
		./scripts/timed.sh pytest $(PYTHON) -m pytest -q tests/python
	@./scripts/timed.sh mpi tests/mpi/run.sh $(BUILD_DIR) $(PYTHON)

test-sanitize: setup
	@./scripts/timed.sh configure-sanitize cmake -S . -B $(SANITIZE_DIR) $(CMAKE_ARGS) \
		-DCMAKE_BUILD_TYPE=Debug -DLUMORA_SANITIZE=ON -DLUMORA_BUILD_PYTHON=OFF > /dev/null
	@./scripts/timed.sh build-sanitize cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		./scripts/timed.sh ctest-sanitize ctest --test-dir $(SANITIZE_DIR) -j $(JOBS) --output-on-failure

# The harnesses under tests/fuzz, built by clang with libFuzzer, ASan and UBSan.
fuzz-build:
	@./scripts/setup.sh --fuzz
	@CC=clang-16 CXX=clang++-16 ./scripts/timed.sh configure-fuzz cmake -S . -B $(FUZZ_DIR) \
		$(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_FUZZ=ON -DLUMORA_BUILD_TESTS=OFF \
		-DLUMORA_BUILD_PYTHON=OFF > /dev/null
	@./scripts/timed.sh build-fuzz cmake --build $(FUZZ_DIR) -j $(JOBS)
	@$(FUZZ_DIR)/tests/fuzz/lumora_fuzz_seeds $(FUZZ_DIR)/seeds > /dev/null

# Runs every harness for FUZZ_SECONDS on FUZZ_JOBS processes, growing $(FUZZ_DIR)/corpus/<name>
# from the seeds and the kept regressions; a finding stops the run and is written to
# $(FUZZ_DIR)/findings/<name>/ (fix it, then keep the input under tests/fuzz/regressions/<name>/).
fuzz: fuzz-build
	@for h in $(FUZZ_HARNESSES); do \
		mkdir -p $(FUZZ_DIR)/corpus/$$h $(FUZZ_DIR)/findings/$$h tests/fuzz/regressions/$$h; \
		echo "== fuzz_$$h for $(FUZZ_SECONDS) s on $(FUZZ_JOBS) processes"; \
		OMP_NUM_THREADS=1 ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		$(FUZZ_DIR)/tests/fuzz/fuzz_$$h $(FUZZ_LIMITS) -max_total_time=$(FUZZ_SECONDS) \
			-fork=$(FUZZ_JOBS) -dict=tests/fuzz/dicts/$$h.dict -print_final_stats=1 -print_funcs=0 \
			-artifact_prefix=$(FUZZ_DIR)/findings/$$h/ $(FUZZ_DIR)/corpus/$$h \
			$(FUZZ_DIR)/seeds/$$h tests/fuzz/regressions/$$h > $(FUZZ_DIR)/fuzz_$$h.log 2>&1; \
		status=$$?; tail -n 8 $(FUZZ_DIR)/fuzz_$$h.log; \
		if [ $$status -ne 0 ]; then echo "fuzz_$$h found a fault: $(FUZZ_DIR)/fuzz_$$h.log"; \
			exit $$status; fi; \
	done

# Builds only the extension module (no tests or benchmarks), so that a first run is short.
demo: setup
	@./scripts/timed.sh configure cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS) -DLUMORA_BUILD_BENCH=ON > /dev/null
	@./scripts/timed.sh build-module cmake --build $(BUILD_DIR) -j $(JOBS) --target _lumora
	@PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PYTHON) examples/demo.py

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; $$b; done
	@for b in bench/bench_*.py; do echo "== $$b"; PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python \
		LUMORA_BUILD_DIR=$(CURDIR)/$(BUILD_DIR) $(PYTHON) $$b; done
	@echo "== bench/xc_vs_pytorch.py (PyTorch from bench/requirements.txt; BENCH_PYTHON=... picks the interpreter)"
	@$(or $(BENCH_PYTHON),$(PYTHON)) bench/xc_vs_pytorch.py --build-dir $(CURDIR)/$(BUILD_DIR)
	@echo "== bench/xc_vs_pytorch.py --sweep (throughput at 10,000, 100,000 and 500,000 classes)"
	@$(or $(BENCH_PYTHON),$(PYTHON)) bench/xc_vs_pytorch.py --sweep --build-dir $(CURDIR)/$(BUILD_DIR)
	@echo "== bench/axm_vs_baselines.py (fastText and scikit-learn from bench/requirements.txt)"
	@$(or $(BENCH_PYTHON),$(PYTHON)) bench/axm_vs_baselines.py --build-dir $(CURDIR)/$(BUILD_DIR)

install: setup
	$(PYTHON) -m pip install .

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR)
