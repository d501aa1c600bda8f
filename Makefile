# Entry points for people; CMake presets do the work.
ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: deps build run test test-default test-asan image bench clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

run: build
	./build/portlark $(ARGS)

test: test-default test-asan

test-default: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)
	ctest --preset default

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

clean:
	rm -rf build build-asan build-static
