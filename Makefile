# Set-up on a fresh Debian 12 machine (as root): `make demo`, `make test`.
PYTHON ?= /usr/bin/python3
BUILD ?= build
JOBS ?= $(shell nproc)

DEBIAN_PACKAGES := python3-torch libtorch-dev pybind11-dev python3-dev python3-numpy \
	python3-opencv libopencv-dev libproj-dev proj-data libgtest-dev python3-pytest \
	python3-scipy python3-pyproj proj-bin cmake ninja-build g++ pkg-config ccache git \
	libopenblas0-openmp libsleef-dev python3-matplotlib python3-mypy

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps configure build test demo bench clean asan fuzz

deps:
	@missing=$$(for p in $(DEBIAN_PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q "install ok installed" || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing; \
	fi

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DPYTHON=$(PYTHON)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: deps build
	@cd $(BUILD) && { ctest --output-on-failure -V; echo $$? > ctest.rc; } \
	  | grep -v -E '^[0-9]+: (Test command|Working Directory|Environment variables|Test timeout| +[A-Z_]+=)'; \
	  exit $$(cat ctest.rc)

demo: deps build
	PYTHONPATH=$(BUILD)/python $(PYTHON) examples/demo.py

bench: build
	@set -e; for f in bench/bench_*.py; do \
	  echo "== $$f"; PYTHONPATH=$(BUILD)/python $(PYTHON) $$f; done

# Sanitized build (AddressSanitizer + UndefinedBehaviorSanitizer). The
# interpreter is not instrumented, so the runtime is preloaded, together with
# libstdc++: the runtime must find the real __cxa_throw when it starts, and
# python3 does not load libstdc++ itself. pytest captures only at the Python
# level so that a report reaches the terminal when the process dies. Leak
# checking is off (the interpreter keeps its objects at exit); a failed huge
# allocation returns null so that the library raises its own error, as without
# the sanitizer.
ASAN_BUILD ?= build-asan
ASAN_ENV = cxx=$$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' $(ASAN_BUILD)/CMakeCache.txt); \
	env LD_PRELOAD="$$($$cxx -print-file-name=libasan.so) $$($$cxx -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:allocator_may_return_null=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	PYTHONPATH=$(ASAN_BUILD)/python NT_BUILD_DIR=$(ASAN_BUILD)
# Seconds of the long fuzz run, per fuzz test (NT_FUZZ_SEED=<n> repeats a run).
FUZZ_SECONDS ?= 60

asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DPYTHON=$(PYTHON) -DNT_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(ASAN_ENV) $(ASAN_BUILD)/nt_cpp_tests --gtest_brief=1
	$(ASAN_ENV) $(PYTHON) -m pytest -q --capture=sys -p no:cacheprovider tests

fuzz: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DPYTHON=$(PYTHON) -DNT_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(ASAN_ENV) NT_FUZZ_SECONDS=$(FUZZ_SECONDS) $(PYTHON) -m pytest -q --capture=sys -p no:cacheprovider tests/fuzz

clean:
	rm -rf $(BUILD)
