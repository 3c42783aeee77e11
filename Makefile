# Front door: `make run` and `make test` install what is missing, build and do
# their job. `make build` builds everything, the page included.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build deps web run test install clean

all: build

deps:
	bash scripts/install-deps

web:
	@if [ -f web/package.json ]; then cd web && npm run build; fi

build: web
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

run: deps
	$(MAKE) build
	bash scripts/run

test: deps
	bash scripts/test

install: build
	bash scripts/install-desktop

clean:
	rm -rf build build-asan web/dist
