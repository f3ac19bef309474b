# make help                 these lines: every target, one line each, from this header
# make demo                 set up, build and run the example
# make test                 set up, build and run every test, and the tutorial notebook; a summary at the end
# make pytest               the Python tests alone
# make cpp-test             the C++ tests alone
# make test-notebook        the tutorial notebook alone, run top to bottom
# make test-handoff         the tests that need PyTorch, onnx and onnxruntime, under Python 3.11
# make notebook             opens the tutorial notebook in JupyterLab
# make docs                 the site, built strictly into site/
# make docs-serve           a preview of the site that rebuilds as pages change
# make docs-check           make docs, then every page opened in headless Chromium
# make wheels               the wheels of every target in dist/: manylinux2014 x86_64 and aarch64, win_amd64
# make check-wheels         each of those wheels installed outside the checkout and tested: here, under qemu and wine
# make check-windows        the win_amd64 wheels, and every test against each on Windows CPython under wine
# make check-new-pythons    Python 3.14 and 3.15 in a Debian sid chroot: tests, notebook and wheels (as root)
# make cross-check          builds for aarch64 Linux, macOS and Windows; C++ tests under qemu and wine
# make sanitize             every test under AddressSanitizer and UndefinedBehaviorSanitizer
# make memcheck             a short training session under valgrind's memcheck
# make fuzz                 random programs on fused calls and on nodes, compared bit for bit, for FUZZ_SECONDS (60)
# make bench                the benchmarks, PyTorch beside the engine; the table into bench/results.md
# BENCH_CXX=...             builds the benchmarks' module with another C++ compiler
# make bench-quick          the benchmarks without PyTorch, fewer repetitions; nothing written into docs
# make bench-zig            the same measurements of the module as the wheels build it (zig's clang)
# make functions-accuracy   how closely korvel.exp, log, tanh and sigmoid follow PyTorch's
# make clean                removes every build, environment and the site
# NOX_ARGS=... passes options to nox; -R reuses the environments without installing into them.
# Each target runs sessions of nox (noxfile.py), installed the first time.
NOX := build/nox/bin/nox
NOX_ARGS ?=
RUN := $(NOX) $(NOX_ARGS) -s
FUZZ_SECONDS ?= 60
.DEFAULT_GOAL := demo

.PHONY: help demo test pytest cpp-test test-notebook test-handoff notebook docs docs-serve docs-check
.PHONY: wheels check-wheels check-windows check-new-pythons cross-check sanitize memcheck fuzz
.PHONY: bench bench-quick bench-zig functions-accuracy clean

# The header above, read from this file: help and header cannot differ.
help:
	@sed -n '/^#/!q; s/^# \(make \|[A-Z_]*=\)/\1/p' $(firstword $(MAKEFILE_LIST))

$(NOX):
	@echo "== installing nox, which makes every environment and runs the sessions, into build/nox"
	python3 -m venv build/nox
	build/nox/bin/python -m pip install --quiet nox==2026.12.24

demo: $(NOX) ; $(RUN) demo
test: $(NOX) ; $(RUN) tests
pytest: $(NOX) ; $(RUN) tests -- python
cpp-test: $(NOX) ; $(RUN) tests -- cpp
test-notebook: $(NOX) ; $(RUN) tests -- notebook
test-handoff: $(NOX) ; $(RUN) handoff
notebook: $(NOX) ; $(RUN) notebook
docs: $(NOX) ; $(RUN) docs
docs-serve: $(NOX) ; $(RUN) docs -- serve
docs-check: $(NOX) ; $(RUN) docs-check
wheels: $(NOX) ; $(RUN) wheel
check-wheels: $(NOX) ; $(RUN) check-wheel
check-windows: $(NOX) ; $(RUN) "wheel(win_amd64)" "check-wheel(win_amd64)"
check-new-pythons: $(NOX) ; $(RUN) new-pythons
cross-check: $(NOX) ; $(RUN) cross
sanitize: $(NOX) ; $(RUN) sanitize
memcheck: $(NOX) ; $(RUN) memcheck
fuzz: $(NOX) ; $(RUN) fuzz -- $(FUZZ_SECONDS)
bench: $(NOX) ; $(RUN) bench -- $(if $(BENCH_CXX),cxx=$(BENCH_CXX))
bench-quick: $(NOX) ; $(RUN) bench -- quick $(if $(BENCH_CXX),cxx=$(BENCH_CXX))
bench-zig: $(NOX) ; $(RUN) bench -- zig
functions-accuracy: $(NOX) ; $(RUN) bench -- accuracy

clean:
	rm -rf build dist site .nox
