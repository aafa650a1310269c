# Everything runs through here: `make demo` and `make test` install what is
# missing (Debian packages, a project-local venv), configure, build and run.
# A second run installs and rebuilds only what is out of date.

SHELL := /bin/bash
.DEFAULT_GOAL := demo

VENV      := .venv
PY        := $(VENV)/bin/python
BUILD     := build
DEB_PKGS  := g++ make libspdlog-dev libfmt-dev libboost-dev \
             libreaderwriterqueue-dev libgtest-dev libbenchmark-dev clang libclang-rt-14-dev \
             libzmq3-dev cppzmq-dev pkg-config
JOBS      ?= 2
CMAKE     := $(VENV)/bin/cmake
CTEST     := $(VENV)/bin/ctest
CONFIGURE  = $(CMAKE) -S . -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
             -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) -DNUBO_WERROR=ON

.PHONY: demo test deps build test-cpp test-python check-types stubs-draft stubs-docstrings sanitize-thread \
        sanitize-address sanitize-python sanitize-python-thread wheel check-wheel fuzz bench bench-python \
        bench-remote clean

demo: build
	PYTHONPATH=$(BUILD)/python $(PY) examples/demo.py --plugin $(BUILD)/plugins/libnubo_simulator.so

test: build
	$(MAKE) --no-print-directory test-cpp sanitize-thread sanitize-address sanitize-python check-wheel \
	  check-types test-python

# Debian packages: installed when running as root, otherwise the line to run.
.deps-debian.stamp: Makefile
	@missing=$$(for p in $(DEB_PKGS); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "Missing Debian packages. Run:"; echo "  sudo apt-get install -y $$missing"; exit 1; \
	  fi; \
	fi
	@touch $@

$(PY):
	python3 -m venv $(VENV)

$(VENV)/.requirements.stamp: requirements-dev.txt | $(PY)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	@touch $@

deps: .deps-debian.stamp $(VENV)/.requirements.stamp

$(BUILD)/build.ninja: .deps-debian.stamp $(VENV)/.requirements.stamp Makefile
	$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUBO_BUILD_PYTHON=ON -DNUBO_BUILD_TESTS=ON \
	  -DNUBO_BUILD_BENCH=ON

build: deps $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j$(JOBS)

test-cpp: build
	$(CTEST) --test-dir $(BUILD) --no-tests=error --output-on-failure --timeout 300 -j$(JOBS)

test-python: build
	PYNUBO_BUILD=$(abspath $(BUILD)) PYTHONPATH=$(BUILD)/python $(PY) -m pytest -q tests/python

# The stubs against the built module (stubtest), and the examples and the
# nubo package under mypy --strict, with the module's stubs beside it.
check-types: build
	MYPYPATH=$(BUILD)/python PYTHONPATH=$(BUILD)/python $(PY) -m mypy.stubtest pynubo_device \
	  --allowlist tests/types/stubtest-allowlist.txt
	MYPYPATH=$(BUILD)/python $(PY) -m mypy --strict examples/ nubo/

# A fresh draft of the stubs from the built module, to compare with the
# reviewed ones in python/pynubo_device-stubs/ after the bindings change.
stubs-draft: build
	PYTHONPATH=$(BUILD)/python $(VENV)/bin/pybind11-stubgen pynubo_device -o $(BUILD)/stubs-draft
	diff -u python/pynubo_device-stubs/__init__.pyi $(BUILD)/stubs-draft/pynubo_device.pyi || true

# Copies the built module's docstrings into the reviewed stubs.
stubs-docstrings: build
	PYTHONPATH=$(BUILD)/python $(PY) tests/types/sync_docstrings.py python/pynubo_device-stubs/__init__.pyi

# A manylinux wheel in dist/: `pip wheel .` with the venv's build packages
# (incrementally, in build-wheel/), then auditwheel repair and the plug-ins'
# libraries made to install beside them (packaging/repair_wheel.py).
# WHEEL_PLAT: manylinux_2_35, the oldest platform the wheel's contents run
# on: the module and the simulator need no more than glibc 2.34 (g++ 12's
# thread functions), but nubo-server and the remote plug-in bring Debian's
# libzmq, built with g++ 12, which needs the C++ runtime of GLIBCXX_3.4.30
# (2_35). The wheel fails to build if new code needs anything newer. Systems
# older than that (RHEL 9 and its kin) build from source with `pip install .`;
# WHEEL_REMOTE=OFF WHEEL_PLAT=manylinux_2_34_x86_64 makes a wheel for them
# without the network parts.
WHEEL_PLAT ?= manylinux_2_35_x86_64
WHEEL_REMOTE ?= ON
wheel: deps
	rm -rf build-wheel/raw dist/pynubo_device-*.whl
	$(PY) -m pip wheel -q --no-build-isolation --no-deps -w build-wheel/raw -Cbuild-dir=build-wheel/cmake \
	  -Ccmake.define.NUBO_BUILD_REMOTE=$(WHEEL_REMOTE) .
	PATH=$(abspath $(VENV)/bin):$$PATH $(PY) packaging/repair_wheel.py build-wheel/raw/pynubo_device-*.whl dist \
	  $(WHEEL_PLAT)

# The wheel installed into a fresh venv as a user would: imports, streams from
# the bundled simulator, needs no library from outside, and a plug-in builds
# against the CMake package inside it.
check-wheel: wheel
	bash tests/check_wheel.sh python3 dist/pynubo_device-*.whl

# The C++ tests under ThreadSanitizer (built with clang: g++ 12 does not
# model the memory fences that the lock-free queue relies on), and under
# AddressSanitizer with UndefinedBehaviorSanitizer.
sanitize-thread: deps
	CC=clang CXX=clang++ $(CONFIGURE) -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUBO_SANITIZE=thread \
	  -DNUBO_BUILD_PYTHON=OFF -DNUBO_BUILD_BENCH=OFF >/dev/null
	$(CMAKE) --build build-tsan -j$(JOBS) --target nubo_cpp_tests
	$(CTEST) --test-dir build-tsan -L cpp --no-tests=error --output-on-failure --timeout 300 -j$(JOBS)

sanitize-address: deps
	$(CONFIGURE) -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUBO_SANITIZE=address,undefined \
	  -DNUBO_BUILD_PYTHON=OFF -DNUBO_BUILD_BENCH=OFF >/dev/null
	$(CMAKE) --build build-asan -j$(JOBS) --target nubo_cpp_tests
	$(CTEST) --test-dir build-asan -L cpp --no-tests=error --output-on-failure --timeout 300 -j$(JOBS)

# The Python tests against the module and plug-ins built with clang and
# AddressSanitizer + UndefinedBehaviorSanitizer, the ASan runtime preloaded
# into the interpreter. Leak checks are off: the interpreter keeps objects at
# exit by design. Python's own allocator is off, so that ASan sees every
# allocation.
ASAN_RUNTIME = $$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)
SANITIZED_PYTEST = -m pytest -q -p no:cacheprovider
sanitize-python: deps
	CC=clang CXX=clang++ $(CONFIGURE) -B build-asan-python -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DNUBO_SANITIZE=address,undefined -DNUBO_BUILD_PYTHON=ON -DNUBO_BUILD_TESTS=OFF -DNUBO_BUILD_BENCH=OFF >/dev/null
	$(CMAKE) --build build-asan-python -j$(JOBS)
	LD_PRELOAD=$(ASAN_RUNTIME) PYTHONMALLOC=malloc NUBO_SANITIZER=address \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:quarantine_size_mb=64 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PYNUBO_BUILD=$(abspath build-asan-python) PYTHONPATH=build-asan-python/python \
	  $(PY) $(SANITIZED_PYTEST) tests/python

# The stream tests under ThreadSanitizer, run by an interpreter executable
# with the TSan runtime linked in (preloading that runtime into the plain
# interpreter does not work).
VENV_SITE = $$($(PY) -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
sanitize-python-thread: deps
	CC=clang CXX=clang++ $(CONFIGURE) -B build-tsan-python -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DNUBO_SANITIZE=thread -DNUBO_BUILD_PYTHON=ON -DNUBO_BUILD_PYTHON_LAUNCHER=ON -DNUBO_BUILD_TESTS=OFF \
	  -DNUBO_BUILD_BENCH=OFF >/dev/null
	$(CMAKE) --build build-tsan-python -j$(JOBS)
	NUBO_SANITIZER=thread \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0:suppressions=$(abspath tests/python/tsan.supp) \
	  PYNUBO_BUILD=$(abspath build-tsan-python) PYTHONPATH=build-tsan-python/python:$(VENV_SITE) \
	  build-tsan-python/tests/python_launcher/python-sanitized $(SANITIZED_PYTEST) tests/python/test_streams.py \
	  tests/python/test_block_reader.py

# The fuzzers, built with clang, each for FUZZ_SECONDS (default 60): the
# chunking stage, and the remote messages (seeded with one message of every
# kind from fuzz/seeds/remote_codec).
FUZZ_SECONDS ?= 60
fuzz: deps
	CC=clang CXX=clang++ $(CONFIGURE) -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUBO_BUILD_FUZZ=ON \
	  -DNUBO_BUILD_PYTHON=OFF -DNUBO_BUILD_TESTS=OFF -DNUBO_BUILD_BENCH=OFF >/dev/null
	$(CMAKE) --build build-fuzz -j$(JOBS) --target fuzz_alignment_adapter fuzz_remote_codec
	mkdir -p fuzz/corpus/alignment_adapter fuzz/corpus/remote_codec
	build-fuzz/fuzz/fuzz_alignment_adapter -max_total_time=$(FUZZ_SECONDS) fuzz/corpus/alignment_adapter
	build-fuzz/fuzz/fuzz_remote_codec -max_total_time=$(FUZZ_SECONDS) fuzz/corpus/remote_codec fuzz/seeds/remote_codec

# Benchmarks: the C++ stream queue, streaming to Python, then remote devices
# (nubo-server on loopback).
bench: build
	$(BUILD)/bench/bench_stream_queue
	$(MAKE) --no-print-directory bench-python
	$(MAKE) --no-print-directory bench-remote

bench-python: build
	PYTHONPATH=$(BUILD)/python:$(BUILD)/bench $(PY) bench/bench_python_stream.py \
	  --plugin $(BUILD)/plugins/libnubo_simulator.so

bench-remote: build
	PYTHONPATH=$(BUILD)/python $(PY) bench/bench_remote.py --build $(BUILD)

clean:
	rm -rf $(BUILD) build-tsan build-asan build-fuzz build-asan-python build-tsan-python build-wheel dist
