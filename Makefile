# Entry points for people; CMake presets do the work.
ARGS ?=
JOBS ?= $(shell nproc)
# Tests run at once (ctest -j): as many as there are cores, so that a
# 2-core CI machine is not loaded with 8 test programs at a time.
TEST_JOBS ?= $(shell nproc)
# Named once, in CMakeLists.txt.
VERSION := ${shell sed -n 's/^project[(]portlark VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt}
IMAGE := ${shell sed -n 's/^set[(]PORTLARK_IMAGE "\(.*\)"[)]$$/\1/p' CMakeLists.txt}
# Where `make image` builds the static program and its build context.
STATIC_DIR ?= build-static

# The Windows programs (cross-built with mingw-w64, tested under Wine).
WINDOWS_BUILDS ?= x64 x86
# `make fuzz`: seconds per fuzz target, and how many targets run at once.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
# `make soak`: seconds of load (bench/soak.py takes more settings).
SOAK_SECONDS ?= 60

# The suites of `make test`, in the order they run: the first with the
# longest tests, beside which the next builds; the last with the shortest,
# as nothing is built beside it.
SUITES := default asan tsan i386 $(addprefix wine-,$(WINDOWS_BUILDS)) fuzz

CTEST_ARGS = $(if $(TEST_JOBS), -j $(TEST_JOBS))
# scripts/test-suites.sh reads each ctest run's results from there.
PORTLARK_REPORT_DIR ?=
junit = $(if $(PORTLARK_REPORT_DIR), --output-junit $(PORTLARK_REPORT_DIR)/$(1).xml)

.PHONY: deps build run test test-default test-asan test-i386 test-fuzz test-tsan fuzz fuzz-build soak image bench \
        $(addprefix suite-build-,$(SUITES)) $(addprefix suite-run-,$(SUITES)) \
        clean package test-package windows test-wine windows-x64 windows-x86 test-wine-x64 test-wine-x86

deps:
	@scripts/install-deps.sh

# The program alone; the tests are built by the test targets.
build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS) --target portlark

run: build
	./build/portlark $(ARGS)

# Every suite, then one table of their results (scripts/test-suites.sh).
test:
	@scripts/test-suites.sh $(SUITES)

# Each suite in two steps, so that scripts/test-suites.sh can build the next
# suite while this one's tests run: suite-build-<suite> builds what its tests
# run, suite-run-<suite> runs them; test-<suite> does both.
$(addprefix test-,default asan tsan fuzz i386 wine-x64 wine-x86): test-%: suite-build-%
	@$(MAKE) --no-print-directory suite-run-$*

suite-build-default: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

suite-run-default:
	ctest --preset default$(CTEST_ARGS)$(call junit,default)

suite-build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

suite-run-asan:
	ctest --preset asan$(CTEST_ARGS)$(call junit,asan)

# The whole suite again as a 32-bit x86 program (g++ -m32, Debian's i386
# packages), where the program's integers are 32 bits wide.
suite-build-i386:
	@scripts/install-deps.sh --i386
	cmake --preset i386 >/dev/null
	cmake --build --preset i386 -j $(JOBS)

suite-run-i386:
	ctest --preset i386$(CTEST_ARGS)$(call junit,i386)

# The balancer's tests (the update service's among them) and the event
# monitor's, under ThreadSanitizer.
suite-build-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)

suite-run-tsan:
	ctest --preset tsan$(CTEST_ARGS)$(call junit,tsan)
	ctest --preset tsan-monitor$(CTEST_ARGS)$(call junit,tsan-monitor)

# The libFuzzer targets (clang); only the libraries they need are built.
fuzz-build: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

suite-build-fuzz: fuzz-build

# Each fuzz target on its seeds and a few thousand new inputs.
suite-run-fuzz:
	fuzz/run.sh --brief

# Each fuzz target for FUZZ_SECONDS, keeping what it finds in build-fuzz/corpus/.
fuzz: fuzz-build
	FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run.sh --seconds $(FUZZ_SECONDS)

# build-windows/x64/portlark.exe and build-windows/x86/portlark.exe, statically
# linked; OpenSSL is built once per folder from Debian's source package.
windows: $(addprefix windows-,$(WINDOWS_BUILDS))

windows-x64 windows-x86: windows-%: deps
	@scripts/windows-deps.sh $(if $(filter x64,$*),x86_64,i686) build-windows/$*/deps
	cmake --preset windows-$* >/dev/null
	cmake --build --preset windows-$* -j $(JOBS) --target portlark
	@scripts/check-windows-exe.sh build-windows/$*/portlark.exe $(if $(filter x64,$*),win64,win32) $(VERSION)

# The tests of both Windows programs, each run under Wine (tests/wine/run.sh
# fails a run that Wine could not start, or that skipped a test). A failed
# test is run once more: Wine 8 itself now and then fails a run whatever the
# test does (its server crashing, its loader crashing after the test passed,
# or a program that never started); a test that fails twice fails the suite.
test-wine: $(addprefix test-wine-,$(WINDOWS_BUILDS))

suite-build-wine-x64 suite-build-wine-x86: suite-build-wine-%: windows-%
	cmake --build --preset windows-$* -j $(JOBS)

suite-run-wine-x64 suite-run-wine-x86: suite-run-wine-%:
	ctest --preset windows-$* --repeat until-pass:2$(CTEST_ARGS)$(call junit,windows-$*)

# The balancer image that container mode starts, built locally from this
# tree (nothing is pulled): the static program, checked to run, copied into
# a context of its own with docker/Dockerfile.
image:
	@scripts/install-deps.sh --docker
	cmake --preset static -B $(STATIC_DIR) >/dev/null
	cmake --build $(STATIC_DIR) -j $(JOBS) --target portlark
	$(STATIC_DIR)/portlark --version
	rm -rf $(STATIC_DIR)/image && mkdir -p $(STATIC_DIR)/image
	cp $(STATIC_DIR)/portlark $(STATIC_DIR)/image/portlark
	docker build --quiet --tag $(IMAGE) --file docker/Dockerfile $(STATIC_DIR)/image

# The release files in dist/ (packaging/make-packages.sh): the .deb of the
# amd64 and the i386 program, static Linux programs, the Windows zips, the
# balancer image as a `docker save` tar when a daemon answers, SHA256SUMS.
PACKAGE_DIR ?= build-package
package: deps windows
	@scripts/install-deps.sh --i386
	cmake -S . -B $(PACKAGE_DIR)/amd64 -G Ninja -DCMAKE_BUILD_TYPE=Release -DPORTLARK_TESTS=OFF >/dev/null
	cmake --build $(PACKAGE_DIR)/amd64 -j $(JOBS) --target portlark
	cmake -S . -B $(PACKAGE_DIR)/i386 -G Ninja --toolchain cmake/linux-i386.cmake -DCMAKE_BUILD_TYPE=Release \
	  -DPORTLARK_TESTS=OFF >/dev/null
	cmake --build $(PACKAGE_DIR)/i386 -j $(JOBS) --target portlark
	cmake --preset static -B $(PACKAGE_DIR)/static-x86_64 >/dev/null
	cmake --build $(PACKAGE_DIR)/static-x86_64 -j $(JOBS) --target portlark
	cmake --preset static -B $(PACKAGE_DIR)/static-i386 --toolchain cmake/linux-i386.cmake >/dev/null
	cmake --build $(PACKAGE_DIR)/static-i386 -j $(JOBS) --target portlark
	@if timeout 10 docker version >/dev/null 2>&1; then \
	  $(MAKE) --no-print-directory image STATIC_DIR=$(PACKAGE_DIR)/static-x86_64; \
	else \
	  echo "package: no Docker daemon answers: the image is left out"; \
	fi
	packaging/make-packages.sh dist $(VERSION) $(IMAGE) $(PACKAGE_DIR)

# The release files as a user meets them (tests/package/); the .deb files
# only in containers of PORTLARK_DEBIAN_IMAGE (README.md, Packages).
PORTLARK_DEBIAN_IMAGE ?=
test-package: package
	tests/package/release_test.sh dist
	$(if $(PORTLARK_DEBIAN_IMAGE),tests/package/deb_test.sh dist $(PORTLARK_DEBIAN_IMAGE),@echo "test-package: PORTLARK_DEBIAN_IMAGE is not set: the .deb files were not installed anywhere")

# Side-by-side benchmark on loopback (bench/README.md); PORTLARK_BIN points
# it at another build of the program.
bench: build
	bench/run.sh

# Short connections, resets and a changing pool for SOAK_SECONDS; fails when
# the program's descriptors or RSS do not come back (README.md, Benchmarks).
soak: build
	SOAK_SECONDS=$(SOAK_SECONDS) bench/soak.sh

clean:
	rm -rf build build-asan build-i386 build-static build-windows build-fuzz build-tsan $(PACKAGE_DIR) dist
