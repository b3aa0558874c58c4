PYTHON ?= python3
PIP := $(PYTHON) -m pip
CORE_BUILD := build/core
ASAN_BUILD := build/asan
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: test demo deps build-deps core-test py-test install asan-test bench docs clean

# What building and running the package needs, and nothing of the test tool-chain.
build-deps:
	@$(PYTHON) -c "import numpy, pyarrow, holidays, scipy, scikit_build_core, cmake, ninja; assert int(numpy.__version__.split('.')[0]) >= 2" 2>/dev/null \
	  || $(PIP) install -q "numpy>=2" "pyarrow>=14" holidays scipy "scikit-build-core>=0.9" cmake ninja
	@command -v g++ >/dev/null || { $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q g++; }

# Install what the build and the tests need when it is missing.
deps:
	@$(PYTHON) -c "import numpy, pyarrow, holidays, scipy, pytest, hypothesis, QuantLib, pandas, polars, matplotlib, dask, distributed, tqdm, scikit_build_core, cmake, ninja; assert int(numpy.__version__.split('.')[0]) >= 2" 2>/dev/null \
	  || $(PIP) install -q "numpy>=2" "pyarrow>=14" holidays scipy pytest hypothesis QuantLib pandas polars matplotlib "dask[distributed]" tqdm "scikit-build-core>=0.9" cmake ninja
	@[ -f /usr/include/gtest/gtest.h ] || { $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q libgtest-dev; }

core-test: deps
	cmake -S . -B $(CORE_BUILD) -G Ninja -DTAMRIX_PYTHON=OFF -DTAMRIX_TESTS=ON
	cmake --build $(CORE_BUILD)
	ctest --test-dir $(CORE_BUILD) --output-on-failure

install: deps
	$(PIP) install -q --no-build-isolation .

py-test: install
	$(PYTHON) -m pytest -q tests

test: core-test py-test

# The package and its run-time needs only; references that need QuantLib are left out without it.
demo: build-deps
	$(PIP) install -q --no-build-isolation .
	$(PYTHON) examples/run_all.py

# Core tests, then the Python tests against a sanitized extension, under
# AddressSanitizer and UBSan (leak checks off: the interpreter keeps its own
# allocations; memory-growth tests off: the sanitizer keeps freed memory in quarantine).
asan-test: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DTAMRIX_PYTHON=ON -DTAMRIX_TESTS=ON -DTAMRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN_BUILD)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PYTHONPATH=$(ASAN_BUILD):python $(PYTHON) -m pytest -q tests -k "not grow_memory"

bench: install
	$(PYTHON) bench/run_all.py
	$(PYTHON) bench/csv_load.py
	$(PYTHON) bench/interrupts_threads.py
	$(PYTHON) bench/mc_exercise.py
	$(PYTHON) bench/grid_speed.py
	@$(PYTHON) -c "import memray" 2>/dev/null || $(PIP) install -q memray
	$(PYTHON) bench/forward_speed.py
	$(PYTHON) bench/price_many.py
	$(PYTHON) bench/package_speed.py
	$(PYTHON) bench/curve_build.py
	$(PYTHON) bench/implied_vol.py
	$(PYTHON) bench/local_vol_grid.py
	$(PYTHON) bench/heston_calibration.py
	$(PYTHON) bench/autocallable.py
	$(PYTHON) bench/sobol.py
	$(PYTHON) bench/asian_control.py
	$(PYTHON) bench/hw_calibration.py
	$(PYTHON) bench/quote_risk.py

# The guide in docs/, built into build/site. The package is read without importing it,
# so the C++ extension need not be built.
docs:
	@$(PYTHON) -c "import mkdocs, material, mkdocstrings, mkdocstrings_handlers.python" 2>/dev/null \
	  || $(PIP) install -q mkdocs mkdocs-material "mkdocstrings[python]"
	$(PYTHON) -m mkdocs build --strict -d build/site

clean:
	rm -rf build
