# The two commands of the README: `make demo` and `make check`.
# Both install whatever Debian packages from packages.txt are missing first.

BUILD ?= build
JOBS  ?= $(shell nproc 2>/dev/null || echo 4)
SUDO  := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps build check demo clean

all: build

deps:
	@missing=$$(grep -v '^\s*#' packages.txt | grep -v '^\s*$$' | while read p; do \
	    dpkg-query -W -f='$${Status}\n' "$$p" 2>/dev/null | grep -q 'install ok installed' || echo "$$p"; done); \
	if [ -n "$$missing" ]; then \
	    echo "Installing: $$missing"; \
	    $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing || \
	    { $(SUDO) apt-get update -qq && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; }; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

demo: build
	sh tests/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)
