# The README's commands. Each target sets up what is missing first.
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
BUILD  ?= build
JOBS   ?= $(shell nproc)

.PHONY: all deps venv build test test-python test-cpp test-sanitize run bench clean

all: build

deps:
	@scripts/install-deps

# The virtual environment with the pinned packages of pyproject.toml.
$(VENV)/.stamp: pyproject.toml | deps
	@test -x $(PY) || $(PYTHON) -m venv $(VENV)
	@$(PY) -m pip install -q --disable-pip-version-check $$($(PY) scripts/pinned-packages pip)
	@$(PY) -m pip install -q --disable-pip-version-check $$($(PY) scripts/pinned-packages all)
	@touch $@

venv: $(VENV)/.stamp

$(BUILD)/build.ninja: CMakeLists.txt $(VENV)/.stamp
	@out=$$(cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) 2>&1) || { echo "$$out"; exit 1; }

build: $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@$(MAKE) --no-print-directory test-cpp test-python

test-cpp:
	@PYTHONPATH=$(abspath $(BUILD)):$$($(PY) -c "import sysconfig; print(sysconfig.get_path('purelib'))") $(BUILD)/orv_cpp_tests --gtest_brief=1

test-python:
	@PYTHONPATH=$(abspath $(BUILD)) $(PY) -m pytest -q -n $(JOBS) tests/python

# The modules built with AddressSanitizer and UndefinedBehaviorSanitizer, and
# the tests of normalization, framing and the analysis server run on them.
# Objects go through malloc (not the interpreter's pools) so that a use after
# free of a list's storage or of an object is caught.
SAN_BUILD := build-sanitize
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
# Light optimisation and line tables only: the build takes a third of the time.
SAN_CXX   := -O1 -g1 $(SAN_FLAGS)
SAN_TESTS := test_normalization.py test_core_data.py test_core_net.py test_ml_service.py
# The sanitizer's allocator takes no lock around fork, so a worker forked from
# a server busy in many threads can hang on it: the two load tests stay out.
SAN_SKIP  := not many_concurrent_requests and not watched_by_its_own_handler

$(SAN_BUILD)/build.ninja: CMakeLists.txt $(VENV)/.stamp
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=None -DORV_BUILD_TESTS=OFF \
	  -DCMAKE_CXX_FLAGS="$(SAN_CXX)" -DCMAKE_MODULE_LINKER_FLAGS="$(SAN_FLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$(SAN_FLAGS)" \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) >/dev/null

test-sanitize: $(SAN_BUILD)/build.ninja
	@cmake --build $(SAN_BUILD) -j $(JOBS) --target orv_core orv
	@cd tests/python && LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PYTHONPATH=$(abspath $(SAN_BUILD)) $(abspath $(PY)) -m pytest -q -n $(JOBS) -p no:cacheprovider -k "$(SAN_SKIP)" $(SAN_TESTS)

# The service against the tests' fake firewall back end, in a scratch tree.
run: build
	@$(PY) scripts/run-scratch $(abspath $(BUILD))

bench: build
	@status=0; for b in bench/*/run; do [ -x "$$b" ] || continue; \
	  PYTHONPATH=$(abspath $(BUILD)) PY=$(abspath $(PY)) "$$b" || { echo "$$b failed" >&2; status=1; }; \
	done; exit $$status

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
