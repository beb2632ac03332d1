# The commands of the README: `make demo`, `make check` and
# `make check-sanitize`. Each installs whatever Debian packages from
# packages.txt are missing first.

BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS  ?= $(shell nproc 2>/dev/null || echo 4)
SUDO  := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps build check check-sanitize format format-check demo clean

all: build

deps:
	@missing=$$(grep -v '^\s*#' packages.txt | grep -v '^\s*$$' | while read p; do \
	    dpkg-query -W -f='$${Status}\n' "$$p" 2>/dev/null | grep -q 'install ok installed' || echo "$$p"; done); \
	if [ -n "$$missing" ]; then \
	    echo "Installing: $$missing"; \
	    $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing || \
	    { $(SUDO) apt-get update -qq && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; }; \
	fi

# `make check` and `make check-sanitize` build the product code with warnings
# as errors (OS2_WERROR); `make build` and `make demo` do not.
WERROR ?= OFF

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOS2_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

check: WERROR = ON
check: format-check build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The sources as .clang-format lays them out. Another major version of
# clang-format lays some lines out differently: the check then says so and
# passes, and `make format` with the version below settles it.
FORMAT_VERSION := 14
SOURCES = $$(git ls-files '*.cpp' '*.h' 2>/dev/null || find account bench mailport os2host tests -name '*.cpp' -o -name '*.h')

format: deps
	clang-format -i $(SOURCES)

format-check: deps
	@version=$$(clang-format --version | sed -n 's/.*version \([0-9]*\).*/\1/p'); \
	if [ "$$version" != "$(FORMAT_VERSION)" ]; then \
	    echo "format-check: clang-format $$version, not $(FORMAT_VERSION): layout not checked"; exit 0; fi; \
	clang-format --dry-run -Werror $(SOURCES) || \
	{ echo "format-check: run 'make format' to lay these files out as .clang-format says"; exit 1; }

# The whole tree under AddressSanitizer and UndefinedBehaviorSanitizer, in a
# folder of its own, and every test on it. The options reach every process,
# the servers and children that tests start included, and a finding ends the
# process that makes it (-fno-sanitize-recover=all, halt_on_error; UBSan
# aborts, so a starter or a test sees a signal). Both write their reports
# (leaks too) into one folder that any user can write to, a file per process
# (UBSan's through tests/support/sanitizer_reports.cpp, which every program
# and library of that build holds); a report there fails the run even when
# no test noticed it: a server's finding after its reply, in a child of the
# starter, whose standard error only a log file sees.
check-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DOS2_SANITIZE=ON -DOS2_WERROR=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@reports=$$(mktemp -d /tmp/os2-sanitize.XXXXXX) || exit 1; chmod 1777 "$$reports"; status=0; \
	( cd $(SANITIZE_BUILD) && \
	  ASAN_OPTIONS=log_path=$$reports/asan:halt_on_error=1:detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1 \
	  UBSAN_OPTIONS=log_path=$$reports/ubsan:halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300 ) || status=$$?; \
	for f in "$$reports"/*; do [ -e "$$f" ] || continue; echo "== sanitizer report $$f"; cat "$$f"; status=1; done; \
	rm -rf "$$reports"; exit $$status

demo: build
	sh tests/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
