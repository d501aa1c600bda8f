# Entry points for people; CMake presets do the work.
ARGS ?=
JOBS ?= $(shell nproc)
# Where `make image` builds the static program and its build context.
STATIC_DIR ?= build-static

# The Windows programs (cross-built with mingw-w64, tested under Wine).
WINDOWS_BUILDS ?= x64 x86

.PHONY: deps build run test test-default test-asan image bench clean windows test-wine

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

# build-windows/x64/portlark.exe and build-windows/x86/portlark.exe, statically
# linked; OpenSSL is built once per folder from Debian's source package.
windows: $(addprefix windows-,$(WINDOWS_BUILDS))

windows-x64 windows-x86: windows-%:
	@scripts/windows-deps.sh $(if $(filter x64,$*),x86_64,i686) build-windows/$*/deps
	cmake --preset windows-$* >/dev/null
	cmake --build --preset windows-$* -j $(JOBS) --target portlark
	@scripts/check-windows-exe.sh build-windows/$*/portlark.exe $(if $(filter x64,$*),win64,win32)

# The balancer image that container mode starts, built locally from this
# tree (nothing is pulled): the static program, checked to run, copied into
# a context of its own with docker/Dockerfile.
image: deps
	cmake --preset static -B $(STATIC_DIR) >/dev/null
	cmake --build $(STATIC_DIR) -j $(JOBS) --target portlark
	$(STATIC_DIR)/portlark --version
	rm -rf $(STATIC_DIR)/image && mkdir -p $(STATIC_DIR)/image
	cp $(STATIC_DIR)/portlark $(STATIC_DIR)/image/portlark
	docker build --quiet --tag zerevant/portlark:latest --file docker/Dockerfile $(STATIC_DIR)/image

# Side-by-side benchmark on loopback (bench/README.md); PORTLARK_BIN points
# it at another build of the program.
bench: build
	bench/run.sh

clean:
	rm -rf build build-asan build-static build-windows
