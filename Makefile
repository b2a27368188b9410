# SPDX-License-Identifier: MIT
# The two commands of the README: `make run` and `make test`. Plain `make` builds the three
# programs; `make run` builds only sensornet and runs it; `make test` adds the tests and the
# benchmarks to the same build and runs every test.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PROGRAMS := sensornet sensornet-feed sensornet-check

.PHONY: all build run configure-tests test bench package image clean

all: build

# A fresh machine gets the Debian packages it lacks first: the build's own for the programs; the
# test tools only once tests are asked for. The first configuration leaves the tests and the
# benchmarks out, so `make run` builds one program and nothing else.
build/CMakeCache.txt:
	./.ci/install-deps build
	cmake --preset release -DSENSORNET_TESTS=OFF -DSENSORNET_BENCH=OFF

build: build/CMakeCache.txt
	cmake --build --preset release -j $(JOBS) --target $(PROGRAMS)

run: build/CMakeCache.txt
	cmake --build --preset release -j $(JOBS) --target sensornet
	./build/sensornet

# Switches the tests and the benchmarks on in the same build folder (a no-op once they are on).
configure-tests: build/CMakeCache.txt
	./.ci/install-deps test
	cmake --preset release -DSENSORNET_TESTS=ON -DSENSORNET_BENCH=ON >/dev/null

test: configure-tests
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(JOBS)

bench: configure-tests
	cmake --build --preset release -j $(JOBS)
	./bench/run-bench build

# The Debian package `sensornet` (CPack), in build/.
package: build/CMakeCache.txt
	cmake --build --preset release -j $(JOBS)
	cd build && cpack -G DEB

# The container image sensornet:<version> of that package, FROM scratch with podman, offline.
image: package
	deploy/container/build-image "$$(ls -t build/sensornet_*.deb | head -n 1)"

clean:
	rm -rf build build-*
