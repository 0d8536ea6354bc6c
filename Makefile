# Entry points: `make test`, `make demo`, `make bench` (and `make test-sanitize` for CI).
PYTHON ?= python3
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
JOBS ?= $(shell nproc)

CMAKE_ARGS = -G Ninja \
	-DPython_EXECUTABLE=$$(command -v $(PYTHON)) \
	-Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir)

.PHONY: setup build test test-sanitize demo bench install clean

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
	@echo "== bench/axm_vs_baselines.py (fastText and scikit-learn from bench/requirements.txt)"
	@$(or $(BENCH_PYTHON),$(PYTHON)) bench/axm_vs_baselines.py --build-dir $(CURDIR)/$(BUILD_DIR)

install: setup
	$(PYTHON) -m pip install .

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
