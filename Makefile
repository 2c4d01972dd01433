# The README's commands. Each does its own set-up: missing system packages are
# installed with apt-get, the package is built and installed into the
# project-local library $(RLIB).

BUILD ?= build
RLIB ?= .rlib
JOBS ?= 2

export R_LIBS := $(abspath $(RLIB))

.PHONY: all setup install cpp-test cpp-test-sanitize r-test check valgrind test demo clean

all: install

setup:
	@bash tools/setup.sh

install: setup
	@bash tools/install.sh $(BUILD) $(RLIB)

cpp-test: setup
	cmake -S . -B $(BUILD)/cpp -DCMAKE_BUILD_TYPE= >/dev/null
	cmake --build $(BUILD)/cpp -j $(JOBS)
	cd $(BUILD)/cpp && ctest --output-on-failure -j $(JOBS)

cpp-test-sanitize: setup
	cmake -S . -B $(BUILD)/cpp-sanitize -DPELIVAR_SANITIZE=ON >/dev/null
	cmake --build $(BUILD)/cpp-sanitize -j $(JOBS)
	cd $(BUILD)/cpp-sanitize && \
	  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

r-test: install
	Rscript tools/run-r-tests.R

# R CMD check --as-cran of the built package, without the manual and without
# network look-ups; fails on any error or warning.
check: setup
	@bash tools/check.sh $(BUILD)/check

# The R test suite under valgrind memcheck: fails on invalid reads or writes,
# uses of uninitialised values and definitely lost blocks.
valgrind: install
	@bash tools/valgrind.sh $(BUILD)/valgrind

test: cpp-test cpp-test-sanitize r-test valgrind check

demo: install
	@mkdir -p $(BUILD)
	Rscript tools/demo.R $(BUILD)/pelivar-demo.png

clean:
	rm -rf $(BUILD) $(RLIB)
