# The two commands of the README: `make run` and `make test`. Plain `make` builds.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build run test bench package clean

all: build

# A fresh machine gets the Debian packages it lacks first.
build/CMakeCache.txt:
	./.ci/install-deps
	cmake --preset release

build: build/CMakeCache.txt
	cmake --build --preset release -j $(JOBS)

run: build
	./build/sensornet

test: build
	ctest --preset release -j $(JOBS)

bench: build
	./bench/run-bench build

# The Debian package `sensornet` (CPack), in build/.
package: build
	cd build && cpack -G DEB

clean:
	rm -rf build build-*
