# The README's commands. Each target sets up what is missing first.
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
BUILD  ?= build
JOBS   ?= $(shell nproc)

.PHONY: all deps venv build test test-python test-cpp run bench clean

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

# The service against the tests' fake firewall back end, in a scratch tree.
run: build
	@$(PY) scripts/run-scratch $(abspath $(BUILD))

bench: build
	@status=0; for b in bench/*/run; do [ -x "$$b" ] || continue; \
	  PYTHONPATH=$(abspath $(BUILD)) PY=$(abspath $(PY)) "$$b" || { echo "$$b failed" >&2; status=1; }; \
	done; exit $$status

clean:
	rm -rf $(BUILD)
