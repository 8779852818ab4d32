# The README's commands. Each target sets up what is missing first.
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
BUILD  ?= build
JOBS   ?= $(shell nproc)

.PHONY: all deps venv build test test-python test-cpp build-sanitize test-sanitize run bench clean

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

# A hung C++ test ends the run with a line, not at CI's limit.
CPP_LIMIT := timeout -k 10 1200
CPP_HUNG  := { [ $$? != 124 ] || echo "The C++ tests did not end within 20 min" >&2; }

test-cpp:
	@PYTHONPATH=$(abspath $(BUILD)):$$($(PY) -c "import sysconfig; print(sysconfig.get_path('purelib'))") \
	  $(CPP_LIMIT) $(BUILD)/orv_cpp_tests --gtest_brief=1 || { $(CPP_HUNG); exit 1; }

test-python:
	@PYTHONPATH=$(abspath $(BUILD)) $(PY) -m pytest -q -n $(JOBS) --dist worksteal tests/python

# Both modules and the C++ tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the whole suite run on them. Objects go
# through malloc (not the interpreter's pools) so that a use after free of a
# list's storage or of an object is caught. A test that cannot run there (one
# that measures the process's memory or times its work) carries the marker
# `not_sanitized` with its reason, and ORV_SANITIZED skips it.
SAN_BUILD := build-sanitize
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
# Light optimisation and line tables only: the build takes a third of the time.
SAN_CXX   := -O1 -g1 $(SAN_FLAGS)
# A quarantine of 64 MiB of freed blocks a process (not 256): the service
# forks templates and workers, and each keeps its own.
# Its processes run several times slower: the tests' waits for an event give
# up after ORV_TEST_WAIT_FACTOR times their deadline (tests/support/waits.py).
# Reports go to files, not to standard error, which pytest captures and loses
# when a sanitizer aborts the process; a report from any process (a child
# that a test starts included) fails the run and is printed.
SAN_LOGS  := $(abspath $(SAN_BUILD))/reports
SAN_ENV   := PYTHONMALLOC=malloc ORV_SANITIZED=1 ORV_TEST_WAIT_FACTOR=4 \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:quarantine_size_mb=64:log_path=$(SAN_LOGS)/asan \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(SAN_LOGS)/ubsan
SAN_SHOW  := { cat $(SAN_LOGS)/* 2>/dev/null; exit 1; }
# The runtimes first, then the fork guard (tests/support/asan_fork_locks.cpp),
# in every process of a sanitized run, children included.
SAN_LOCKS := $(abspath $(SAN_BUILD))/asan_fork_locks.so
SAN_PRELOAD := LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so) $(SAN_LOCKS)"

$(SAN_BUILD)/build.ninja: CMakeLists.txt $(VENV)/.stamp
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=None \
	  -DCMAKE_CXX_FLAGS="$(SAN_CXX)" -DCMAKE_MODULE_LINKER_FLAGS="$(SAN_FLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$(SAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS)" \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) >/dev/null

build-sanitize: $(SAN_BUILD)/build.ninja $(SAN_LOCKS)
	@cmake --build $(SAN_BUILD) -j $(JOBS)

$(SAN_LOCKS): tests/support/asan_fork_locks.cpp
	@mkdir -p $(SAN_BUILD) && g++ -std=c++17 -O2 -Wall -Wextra -shared -fPIC -o $@ $< -ldl -lpthread

test-sanitize: build-sanitize
	@rm -rf $(SAN_LOGS) && mkdir -p $(SAN_LOGS)
	@$(SAN_ENV) $(SAN_PRELOAD) PYTHONPATH=$(abspath $(SAN_BUILD)):$$($(PY) -c "import sysconfig; print(sysconfig.get_path('purelib'))") \
	  $(CPP_LIMIT) $(SAN_BUILD)/orv_cpp_tests --gtest_brief=1 || { $(CPP_HUNG); $(SAN_SHOW); }
	@$(SAN_ENV) $(SAN_PRELOAD) \
	  PYTHONPATH=$(abspath $(SAN_BUILD)) $(PY) -m pytest -q -n $(JOBS) --dist worksteal -p no:cacheprovider tests/python || $(SAN_SHOW)
	@test -z "$$(ls $(SAN_LOGS))" || $(SAN_SHOW)

# The service against the tests' fake firewall back end, in a scratch tree.
run: build
	@$(PY) scripts/run-scratch $(abspath $(BUILD))

bench: build
	@status=0; for b in bench/*/run; do [ -x "$$b" ] || continue; \
	  PYTHONPATH=$(abspath $(BUILD)) PY=$(abspath $(PY)) "$$b" || { echo "$$b failed" >&2; status=1; }; \
	done; exit $$status

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
