# The two set-up commands of a fresh machine are `make demo` and `make test`.
BUILD      ?= build
BUILD_SAN  ?= build-san
BUILD_BENCH?= build-bench
BUILD_DEMO ?= build-demo
BUILD_PACKAGE ?= build-package
PREFIX     ?= /usr/local
GEN        := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
JOBS       ?= $(shell nproc)

.PHONY: all build test test-san demo bench install package clean

all: build

build:
	cmake -S . -B $(BUILD) $(GEN)
	cmake --build $(BUILD) -j $(JOBS)

# ctest through tests/ctest.sh: short lines, and each skipped test's reason.
test: build
	tests/ctest.sh $(BUILD) -j $(JOBS)

test-san:
	cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKLV_SANITIZE=ON
	cmake --build $(BUILD_SAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 tests/ctest.sh $(BUILD_SAN) -j $(JOBS)

# The demo needs only the two programs: its own build tree, configured without
# the tests, so that a machine without GoogleTest runs it.
demo:
	cmake -S . -B $(BUILD_DEMO) $(GEN) -DKLV_TESTS=OFF -DKLV_BENCH=OFF -DKLV_FUZZ=OFF
	cmake --build $(BUILD_DEMO) -j $(JOBS) --target klvrate klvdb
	demo/run.sh $(BUILD_DEMO)

bench:
	cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKLV_BENCH=ON -DKLV_TESTS=OFF
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	@if [ -x bench/run.sh ]; then bench/run.sh $(BUILD_BENCH); fi

# The two programs (stripped), their manual pages and bash completions under
# PREFIX (make install PREFIX=$$HOME/.local for one account), from a tree
# already built: BUILD (make build), or BUILD=build-demo after make demo.
# Nothing is built here, so that sudo make install leaves the tree as it is.
install:
	@test -x $(BUILD)/klvrate -a -x $(BUILD)/klvdb || { \
	  echo "make install: $(BUILD) holds no built klvrate and klvdb; run make build, or make demo and then make install BUILD=$(BUILD_DEMO)" >&2; \
	  exit 1; }
	cmake --install $(BUILD) --strip --prefix $(PREFIX)

# The Debian package, BUILD_PACKAGE/klvrate_VERSION_ARCH.deb: the two programs
# built in a tree of their own (without the tests, like the demo's) with the
# compiler and linker flags Debian builds its packages with (dpkg-buildflags,
# every hardening feature), then staged and packed by package/deb.sh.
package:
	cmake -S . -B $(BUILD_PACKAGE) $(GEN) -DKLV_TESTS=OFF -DKLV_BENCH=OFF -DKLV_FUZZ=OFF \
	  -DCMAKE_CXX_FLAGS="$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS) $$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)"
	cmake --build $(BUILD_PACKAGE) -j $(JOBS) --target klvrate klvdb
	package/deb.sh $(BUILD_PACKAGE)

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_BENCH) $(BUILD_DEMO) $(BUILD_PACKAGE)
