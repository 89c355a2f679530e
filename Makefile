# Set-up, build and test of tavik_core.  `make demo` and `make test` do all
# set-up on a fresh Debian machine; both are quick when nothing changed.
#   make demo     builds and installs the module alone, then runs the examples
#   make test     also builds the native test programs, then runs the test suite
#   make setup    everything `make test` runs the suite with (then: .venv/bin/python -m pytest tests/test_x.py)
#   make native   the native test programs of tests/native alone

SHELL := /bin/bash
VENV  := .venv
VPY   := $(VENV)/bin/python
DEB_PACKAGES := build-essential pkg-config libasio-dev libcurl4-openssl-dev libre2-dev \
                nlohmann-json3-dev libssl-dev libicu-dev
PY312 := $(shell for p in python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12 \
           $(HOME)/.pyenv/versions/3.12*/bin/python3.12 /root/.pyenv/versions/3.12*/bin/python3.12; do \
           "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1 && { echo "$$p"; break; }; done)
SOURCES := $(shell find src -name '*.cpp' -o -name '*.hpp' -o -name '*.inc' -o -name '*.ver' -o -name '*.pyi' \
             -o -name py.typed 2>/dev/null) CMakeLists.txt pyproject.toml
# make's own build folder: the module and, beside it, the native test programs
# (built in build/module/native from the module's objects). A plain
# `pip install .` builds in a folder of its own (see pyproject.toml).
MODULE_BUILD := build/module
BUILD ?= build/dev
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all setup demo test bench dev clean deps module native FORCE
all: setup

deps: .deps.stamp
.deps.stamp: Makefile
	@missing=""; for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi
	@touch $@

$(VPY): | .deps.stamp
	@if [ -z "$(PY312)" ]; then echo "python3.12 not found: install it (or put it on PATH)" >&2; exit 1; fi
	$(PY312) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip

# What building the module needs, and what the test suite needs besides (the
# `test` extra of pyproject.toml).
$(VENV)/.build-tools.stamp: $(VPY) pyproject.toml
	$(VPY) -m pip install -q "scikit-build-core>=0.10" "cmake>=3.20" ninja
	@touch $@

$(VENV)/.test-tools.stamp: $(VPY) pyproject.toml
	$(VPY) -c 'import subprocess, sys, tomllib; \
	    extra = tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["test"]; \
	    subprocess.run([sys.executable, "-m", "pip", "install", "-q", *extra], check=True)'
	@touch $@

# The list of sources itself, rewritten only when it changes: a source that is
# removed (a branch switch, a revert) rebuilds the module too.
$(VENV)/.sources: FORCE | $(VPY)
	@echo '$(SOURCES)' | cmp -s - $@ || echo '$(SOURCES)' > $@

# The module, built in $(MODULE_BUILD) and installed into .venv. The build
# folder is configured with the native test programs too, but builds them only
# when asked: `make test` asks for both at once (MODULE_TARGETS), so that one
# parallel build compiles everything, each object once.
# The compiler's warnings are shown from the build's log.
$(VENV)/.module.stamp: $(VENV)/.build-tools.stamp $(VENV)/.sources $(SOURCES)
	@echo "building the module$(if $(MODULE_TARGETS), and the native test programs) in $(MODULE_BUILD)"
	@$(VPY) -m pip install -v --no-build-isolation -C build-dir=$(MODULE_BUILD) -C cmake.define.TAVIK_TESTS=ON \
	    -C build.tool-args=-j$(JOBS) $(if $(MODULE_TARGETS),-C "build.targets=$(MODULE_TARGETS)") . \
	    >$(VENV)/module-build.log 2>&1 || { cat $(VENV)/module-build.log; exit 1; }
	@grep -A4 'warning:' $(VENV)/module-build.log || true
	@touch $@

module: .deps.stamp $(VENV)/.module.stamp

# The native test programs and probe modules (tests/native), built with CMake
# into $(MODULE_BUILD)/native; pytest only runs them. Ninja rebuilds what changed.
native: MODULE_TARGETS := tavik_core;tavik_tests
native: module
	@echo "building the native test programs in $(MODULE_BUILD)/native (some minutes the first time)"
	@$(VENV)/bin/cmake --build $(MODULE_BUILD) --target tavik_tests -j$(JOBS) >$(MODULE_BUILD)/native.log 2>&1 || \
	    { cat $(MODULE_BUILD)/native.log; exit 1; }
	@grep -A4 'warning:' $(MODULE_BUILD)/native.log || true

setup: .deps.stamp $(VENV)/.test-tools.stamp native

demo: module
	$(VPY) examples/quickstart.py
	$(VPY) examples/agent_loop.py

# The suite runs in two passes: every test not marked `serial`, spread over
# $(JOBS) processes, then the `serial` ones alone, one at a time (see
# tests/conftest.py). Both passes run; either failing fails the target (a
# serial pass that finds no test, pytest's status 5, is no failure).
test: setup
	@status=0; \
	$(VPY) -m pytest -q -n $(JOBS) --dist worksteal -m "not serial" tests || status=$$?; \
	$(VPY) -m pytest -q -p no:xdist -m serial tests; serial=$$?; \
	[ $$serial = 0 ] || [ $$serial = 5 ] || status=$$serial; \
	exit $$status

# Benchmark-only needs: the Python docs (python3-doc) as real HTML pages, the
# PyPI converters that bench/html.py measures beside the module, orjson, and
# janus for bench/bus.py.
$(VENV)/.bench.stamp: $(VENV)/.build-tools.stamp Makefile
	@[ -d /usr/share/doc/python3-doc/html ] || { SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq python3-doc >/dev/null; }
	$(VPY) -m pip install -q numpy html2text markdownify orjson janus
	@touch $@

# bench/stats.py is the benchmarks' shared helper, not a benchmark.
bench: module $(VENV)/.bench.stamp
	@for f in $(filter-out bench/stats.py,$(wildcard bench/*.py)); do echo "== $$f"; $(VPY) $$f || exit 1; done

# Developer build into $(BUILD) without installing: PYTHONPATH=$(BUILD) python -m pytest ...
dev: $(VENV)/.build-tools.stamp
	@$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja -DCMAKE_BUILD_TYPE=Release \
	    -DPython_EXECUTABLE=$(abspath $(VPY)) >/dev/null
	@$(VENV)/bin/cmake --build $(BUILD) -j$(JOBS)

clean:
	rm -rf build $(VENV) .deps.stamp
