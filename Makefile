# Set-up, build and test of tavik_core.  `make demo` and `make test` do all
# set-up on a fresh Debian machine; both are quick when nothing changed.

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
BUILD ?= build/dev
NATIVE := build/tests
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all setup demo test bench dev clean deps native FORCE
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

$(VENV)/.tools.stamp: $(VPY) pyproject.toml
	$(VPY) -m pip install -q "scikit-build-core>=0.10" "cmake>=3.20" ninja \
	    "pytest>=8" "pytest-asyncio>=0.23" "pytest-timeout>=2.2" numpy "mypy>=1.10"
	@touch $@

# The list of sources itself, rewritten only when it changes: a source that is
# removed (a branch switch, a revert) rebuilds the module too.
$(VENV)/.sources: FORCE | $(VPY)
	@echo '$(SOURCES)' | cmp -s - $@ || echo '$(SOURCES)' > $@

$(VENV)/.module.stamp: $(VENV)/.tools.stamp $(VENV)/.sources $(SOURCES)
	$(VPY) -m pip install -q --no-build-isolation \
	    -C build.tool-args=-j$(JOBS) .
	@touch $@

# The native test programs and probe modules (tests/native), built with CMake
# into $(NATIVE) and kept there; pytest only runs them. Ninja rebuilds what changed.
native: $(VENV)/.tools.stamp
	@[ -f $(NATIVE)/build.ninja ] || $(VENV)/bin/cmake -S . -B $(NATIVE) -G Ninja \
	    -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_TESTS=ON \
	    -DPython_EXECUTABLE=$(abspath $(VPY)) >/dev/null
	@$(VENV)/bin/cmake --build $(NATIVE) --target tavik_tests -j$(JOBS) >$(NATIVE)/build.log 2>&1 || \
	    { cat $(NATIVE)/build.log; exit 1; }
	@grep -A4 'warning:' $(NATIVE)/build.log || true

setup: .deps.stamp $(VENV)/.module.stamp native

demo: setup
	$(VPY) examples/quickstart.py
	$(VPY) examples/agent_loop.py

test: setup
	$(VPY) -m pytest -q tests

# Benchmark-only needs: the Python docs (python3-doc) as real HTML pages, the
# PyPI converters that bench/html.py measures beside the module, orjson, and
# janus for bench/bus.py.
$(VENV)/.bench.stamp: $(VENV)/.tools.stamp Makefile
	@[ -d /usr/share/doc/python3-doc/html ] || { SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq python3-doc >/dev/null; }
	$(VPY) -m pip install -q html2text markdownify orjson janus
	@touch $@

# bench/stats.py is the benchmarks' shared helper, not a benchmark.
bench: setup $(VENV)/.bench.stamp
	@for f in $(filter-out bench/stats.py,$(wildcard bench/*.py)); do echo "== $$f"; $(VPY) $$f || exit 1; done

# Developer build into $(BUILD) without installing: PYTHONPATH=$(BUILD) python -m pytest ...
dev: $(VENV)/.tools.stamp
	@$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja -DCMAKE_BUILD_TYPE=Release \
	    -DPython_EXECUTABLE=$(abspath $(VPY)) >/dev/null
	@$(VENV)/bin/cmake --build $(BUILD) -j$(JOBS)

clean:
	rm -rf build $(VENV) .deps.stamp
