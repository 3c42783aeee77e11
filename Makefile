# Front door: `make run` and `make test` install what is missing, build and do
# their job. `make build` builds everything, the page included. `make bench`
# prints Korvel's speed beside reference tools measured in the same run.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build build-run deps web run test bench install clean

all: build

deps:
	bash scripts/install-deps

web:
	@if [ -f web/package.json ]; then cd web && npm run build; fi

build: web
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# Only what `run` starts: the program, korvelctl and the reference server.
build-run: web
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target korvel korvelctl korvel-server

run: deps
	$(MAKE) build-run
	bash scripts/run

test: deps
	bash scripts/test

bench: deps
	$(MAKE) build
	bash bench/run.sh $(BUILD)

install: build
	bash scripts/install-desktop

clean:
	rm -rf build build-asan web/dist
