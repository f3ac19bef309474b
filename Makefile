# make demo   set up, build and run the example
# make test   set up, build and run every test
# PYTHON=... picks the interpreter; VENV=... the virtual environment.
PYTHON ?= $(shell tools/find-python)
VENV ?= .venv
BIN := $(VENV)/bin
SOURCES := $(shell find src -name '*.cpp' -o -name '*.h') stubs/_korvel.pyi stubs/py.typed CMakeLists.txt pyproject.toml
CPP_BUILD := build/cpp-tests

.PHONY: demo test pytest cpp-test clean

demo: $(VENV)/.built
	$(BIN)/python examples/demo.py

test: pytest cpp-test

pytest: $(VENV)/.built
	$(BIN)/python -m pytest

$(VENV)/.deps: requirements-dev.txt
	$(PYTHON) -m venv $(VENV)
	$(BIN)/python -m pip install --quiet --upgrade pip
	$(BIN)/python -m pip install --quiet -r requirements-dev.txt
	touch $@

# Built without isolation against the environment's own build tools, into a
# fixed build directory, so that a rebuild only compiles what changed.
$(VENV)/.built: $(VENV)/.deps $(SOURCES)
	$(BIN)/python -m pip install --quiet --no-build-isolation --no-deps .
	touch $@

# The C++ tests need GoogleTest from Debian's libgtest-dev.
cpp-test: $(VENV)/.deps
	tools/ensure-gtest
	$(BIN)/cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(BIN)/ninja) \
		-DKORVEL_PYTHON=OFF -DKORVEL_TESTS=ON
	$(BIN)/cmake --build $(CPP_BUILD)
	$(BIN)/ctest --test-dir $(CPP_BUILD) --output-on-failure

clean:
	rm -rf build $(VENV)
