# Front door: `make run` and `make test` install what is missing, build and do
# their job. `make build` builds everything, the page included. `make bench`
# prints Korvel's speed beside reference tools measured in the same run;
# `make soak SECONDS=N` runs the fault harness with fresh seeds for N seconds.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build build-run deps web run test bench soak install package clean

all: build

deps:
	bash scripts/install-deps

web:
	@if [ -f web/package.json ]; then cd web && npm run build; fi
	@if [ -f server/web/index.html ]; then cd server/web && npx tsc --noEmit && npx vite build; fi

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

# Fresh random seeds of the fault harness for SECONDS seconds (default 300).
soak: deps
	bash scripts/soak $(SECONDS)

install: build
	bash scripts/install-desktop

package: deps
	$(MAKE) build
	bash scripts/package $(BUILD)

clean:
	rm -rf build build-asan web/dist server/web/dist
