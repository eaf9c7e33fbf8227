# Set-up on a fresh Debian 12 machine (as root): `make demo`, `make test`.
PYTHON ?= /usr/bin/python3
BUILD ?= build
JOBS ?= $(shell nproc)

DEBIAN_PACKAGES := python3-torch libtorch-dev pybind11-dev python3-dev python3-numpy \
	python3-opencv libopencv-dev libproj-dev proj-data libgtest-dev python3-pytest \
	python3-scipy python3-pyproj proj-bin cmake ninja-build g++ pkg-config ccache git \
	libopenblas0-openmp

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps configure build test demo bench clean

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

clean:
	rm -rf $(BUILD)
