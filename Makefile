# The README's commands. Each does its own set-up: missing system packages are
# installed with apt-get, the package is built and installed into the
# project-local library $(RLIB).
#
# Every stage prints one line with its outcome (tools/stage.sh); its full
# output (compiler, apt-get, cmake, tests) goes to $(LOGS)/<stage>.log, and the
# relevant part of it is printed when the stage fails.

BUILD ?= build
RLIB ?= .rlib
JOBS ?= 2
export JOBS
LOGS := $(BUILD)/logs
STAGE := bash tools/stage.sh

export R_LIBS := $(abspath $(RLIB))
# Where tools/setup.sh logs apt-get's output.
export PELIVAR_LOGS := $(abspath $(LOGS))

# ctest closes with "100% tests passed, 0 tests failed out of N"; the lines of
# passing tests say nothing when a test fails.
CTEST_REPORT := --summary 'tests passed, [0-9]+ tests failed out of' \
  --ignore '^ *Start +[0-9]+: | Passed +[0-9.]+ sec$$'

.PHONY: all setup install cpp-test cpp-test-sanitize r-test check valgrind test test-r-stages test-cpp-stages demo clean

all: install

setup:
	@bash tools/setup.sh

install: setup
	@$(STAGE) "building and installing pelivar" $(LOGS)/install.log -- \
	  bash tools/install.sh $(BUILD) $(RLIB)

cpp-test: setup
	@$(STAGE) "C++ tests" $(LOGS)/cpp-test.log $(CTEST_REPORT) -- \
	  bash tools/cpp-test.sh $(BUILD)/cpp $(JOBS) -DCMAKE_BUILD_TYPE=

cpp-test-sanitize: setup
	@ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(STAGE) "C++ tests under sanitizers" $(LOGS)/cpp-test-sanitize.log $(CTEST_REPORT) -- \
	  bash tools/cpp-test.sh $(BUILD)/cpp-sanitize $(JOBS) -DPELIVAR_SANITIZE=ON

r-test: install
	@$(STAGE) "R tests" $(LOGS)/r-test.log --summary '^testthat: [0-9]+ passed' -- \
	  Rscript tools/run-r-tests.R

# R CMD check --as-cran of the built package, without the manual and without
# network look-ups; fails on any error or warning. Prints the checks that gave
# a NOTE and the Status line.
check: setup
	@$(STAGE) "R CMD check" $(LOGS)/check.log --summary '\.\.\. NOTE$$|^Status:' \
	  --ignore ' \.\.\. OK$$' -- bash tools/check.sh $(BUILD)/check

# The R test suite under valgrind memcheck: fails on invalid reads or writes,
# uses of uninitialised values and definitely lost blocks.
valgrind: install
	@$(STAGE) "R tests under valgrind" $(LOGS)/valgrind.log --summary '^memcheck: ' -- \
	  bash tools/valgrind.sh $(BUILD)/valgrind

# Two chains of stages run side by side, one stage after the other within a
# chain: the R stages (valgrind, the longest and single-threaded, first) and
# the C++ suites, which compile on the other core. A stage prints its lines
# when it ends. The order within a chain holds only under `make test`.
test: setup
	@$(MAKE) --no-print-directory -j2 --output-sync=target TEST_CHAINS=1 test-r-stages test-cpp-stages

test-r-stages: valgrind r-test check
test-cpp-stages: cpp-test cpp-test-sanitize

ifdef TEST_CHAINS
r-test: | valgrind
check: | r-test
cpp-test-sanitize: | cpp-test
endif

# The demonstration's own output is the point of it: it is printed as it comes.
demo: install
	@mkdir -p $(BUILD)
	@Rscript tools/demo.R $(BUILD)/pelivar-demo.png

clean:
	rm -rf $(BUILD) $(RLIB)
