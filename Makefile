# Quick start: `make demo` converts the sample pictures, `make test` runs the suite.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RELEASE := build/release
ASAN := build/asan
SHARED := build/shared
TSAN := build/tsan
BENCH := build/bench
FUZZ := build/fuzz
FUZZ_SECONDS ?= 60
# Where `make install` puts things; DESTDIR stages them for a package.
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps deps-test deps-bench deps-fuzz deps-deb build install uninstall demo test test-release \
  test-asan test-tsan test-shared deb bench bench-startup fuzz fuzz-build fuzz-smoke clean format web serve \
  deps-web test-web bench-web

all: build

# Only make demo and make test install packages (scripts/setup-deps.sh
# lists the groups); make, make install and a plain CMake configure stop
# with one message naming what is missing.
deps:
	@bash scripts/setup-deps.sh build

deps-test:
	@bash scripts/setup-deps.sh build test fuzz bench

deps-bench:
	@bash scripts/setup-deps.sh build bench

deps-fuzz:
	@bash scripts/setup-deps.sh build fuzz

deps-deb:
	@bash scripts/setup-deps.sh build test deb

# A user's build: warnings do not stop it unless the folder was configured
# with GLIMCON_WERROR=ON before (make test does that).
build:
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DGLIMCON_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(RELEASE) -j $(JOBS)

# With DESTDIR empty the install registers itself (ldconfig, the MIME
# database, gdk-pixbuf's loader cache); uninstall removes what the last
# such install from this tree wrote and refreshes the same.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE) --prefix $(PREFIX)

uninstall:
	cmake --build $(RELEASE) --target uninstall

demo: deps
	$(MAKE) build
	@bash scripts/demo.sh $(RELEASE)

test: deps-test test-release test-asan test-tsan test-shared fuzz-smoke test-web

# The release suite also builds the benchmark, so that it keeps compiling.
test-release: deps-test
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DGLIMCON_WERROR=ON -DGLIMCON_TESTS=ON \
	  -DGLIMCON_BENCH=ON
	cmake --build $(RELEASE) -j $(JOBS)
	ctest --test-dir $(RELEASE) --output-on-failure -j $(JOBS)

test-asan: deps-test
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLIMCON_SANITIZE=ON \
	  -DGLIMCON_WERROR=ON -DGLIMCON_TESTS=ON
	cmake --build $(ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS)

# The thread test under ThreadSanitizer: the library and that test only.
test-tsan: deps-test
	cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLIMCON_WERROR=ON -DGLIMCON_TESTS=ON \
	  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
	  -DGLIMCON_STATIC_RUNTIME=OFF
	cmake --build $(TSAN) -j $(JOBS) --target pic2lib_threads_test
	TSAN_OPTIONS=halt_on_error=1 $(TSAN)/tests/pic2lib_threads_test

# As a packager may build it: the programs and the loader on libpic2.so.1,
# the C++ runtime inside each.
test-shared: deps-test
	cmake -S . -B $(SHARED) -DCMAKE_BUILD_TYPE=Release -DGLIMCON_WERROR=ON -DGLIMCON_TESTS=ON \
	  -DGLIMCON_PROGRAMS_SHARED=ON -DGLIMCON_STATIC_RUNTIME=ON
	cmake --build $(SHARED) -j $(JOBS)
	ctest --test-dir $(SHARED) --output-on-failure -j $(JOBS)

# The Debian packages (debian/), with the release suite run inside the
# package build; dpkg-buildpackage writes them beside the tree, and they
# are moved into $(DEB_OUT).
DEB_OUT := build/deb
deb: deps-deb
	DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" dpkg-buildpackage -us -uc -b
	rm -rf $(DEB_OUT) && mkdir -p $(DEB_OUT)
	version=$$(dpkg-parsechangelog -S Version) && arch=$$(dpkg --print-architecture) && \
	  for f in $$(sed -n '/^Files:/,/^[^ ]/s/^ [^ ]* [^ ]* [^ ]* [^ ]* //p' \
	      ../glimcon_$${version}_$${arch}.changes) glimcon_$${version}_$${arch}.changes; do \
	    mv "../$$f" $(DEB_OUT)/; done
	@ls $(DEB_OUT)

# The page: the library built with emscripten into build/web, served on
# 127.0.0.1 by make serve (PORT=8000), tested in headless Chromium against
# the release pic2tool.
WEB := build/web
PORT ?= 8000
web: deps-web
	bash web/build.sh $(WEB)

serve: web
	python3 web/serve.py $(WEB) --port $(PORT)

deps-web:
	@bash scripts/setup-deps.sh web

test-web: deps-test web
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DGLIMCON_WERROR=ON -DGLIMCON_TESTS=ON \
	  -DGLIMCON_BENCH=ON
	cmake --build $(RELEASE) -j $(JOBS) --target pic2tool glimcon
	python3 web/test_web.py --web $(WEB) --tools $(RELEASE)

# The page's decoding speed against the native library's, as a ratio.
bench-web: deps-bench web
	cmake -S . -B $(BENCH) -DCMAKE_BUILD_TYPE=Release -DGLIMCON_BENCH=ON -DGLIMCON_TESTS=OFF \
	  -DGLIMCON_WERROR=ON
	cmake --build $(BENCH) -j $(JOBS) --target pic2tool pic2_static
	python3 web/bench_web.py --web $(WEB) --tools $(BENCH)

# The codec benchmark table and its chart (see the README's Benchmarks section).
CORPUS ?= bench/corpus samples
CHART ?= bench/cg_chart.svg
bench: deps-bench
	cmake -S . -B $(BENCH) -DCMAKE_BUILD_TYPE=Release -DGLIMCON_BENCH=ON -DGLIMCON_TESTS=OFF \
	  -DGLIMCON_WERROR=ON
	cmake --build $(BENCH) -j $(JOBS) --target glimcon_bench
	$(BENCH)/bench/glimcon_bench --markdown $(BENCH)/tables.md \
	  --chart-data $(BENCH)/cg_chart.dat $(CORPUS)
	gnuplot -e "data='$(BENCH)/cg_chart.dat'; out='$(CHART)'; \
	  caption=', $$(date -u +%Y-%m-%d), $$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)'" \
	  bench/cg_chart.gp
	@echo "bench: Markdown tables in $(BENCH)/tables.md, chart in $(CHART)"

# Whole-process ratios: start-up against the floor program, the board's
# display, and an append on a large file against one on a small file.
bench-startup: deps-bench
	cmake -S . -B $(BENCH) -DCMAKE_BUILD_TYPE=Release -DGLIMCON_BENCH=ON -DGLIMCON_TESTS=OFF \
	  -DGLIMCON_WERROR=ON
	cmake --build $(BENCH) -j $(JOBS) --target glimcon pic2tool pic2_blocks
	bash bench/startup_ratio.sh $(BENCH)
	bash bench/append_ratio.sh $(BENCH)
	bash bench/ga_display_speed.sh $(BENCH)

# libFuzzer harnesses, built with clang: FUZZ_SECONDS each for make fuzz,
# 20 s each in make test.
fuzz-build: deps-fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DGLIMCON_FUZZ=ON -DGLIMCON_TESTS=OFF -DGLIMCON_WERROR=ON
	cmake --build $(FUZZ) -j $(JOBS) --target read_fuzzer codec_fuzzer glimcon_fuzzer tool_fuzzer

fuzz: fuzz-build
	bash fuzz/run.sh $(FUZZ) $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	bash fuzz/run.sh $(FUZZ) 20

clean:
	rm -rf build out

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
