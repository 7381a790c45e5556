# Two commands do all set-up on a fresh Debian 12 machine:
#   make run   installs what is missing, builds and runs the server on port 5555
#   make test  installs what is missing, builds both trees, starts the loopback peers, runs every test
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD := build
SAN := build-san

.PHONY: run test bench fuzz deps deps-test build build-server build-for-test build-san clean

deps:
	@tools/install-packages tools/packages-build.txt

deps-test:
	@tools/install-packages tools/packages-build.txt tools/packages-test.txt

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc

$(SAN)/build.ninja:
	cmake -S . -B $(SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DQV_SANITIZE=ON -DQV_FUZZ=ON -DQV_BENCH=OFF -DQV_TESTENV_DIR=$(CURDIR)/$(BUILD)/testenv

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# What make run runs: the server with its resource pack and definition files (the tree's test
# programs and benchmarks are left to make build).
build-server: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target qorval

# What make test runs of the g++ tree: the server with its pack and definition files and the
# same server with the test hooks (the browser tests) and the program of the service tests'
# one plain-allocator case. The tree's other test programs and the benchmarks are built by
# `make build` and `make bench`.
build-for-test: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target qorval qorval-test test_service_memory

build-san: deps $(SAN)/build.ninja
	cmake --build $(SAN) -j $(JOBS)

run: build-server
	mkdir -p var
	QORVAL_APPDATA=$(CURDIR)/var exec $(BUILD)/bin/qorval

test: deps-test
	@tools/run-tests

# The fuzz targets for ten minutes each (make test gives them a few seconds); QV_FUZZ_SECONDS
# sets another time.
fuzz: deps-test build-san
	cd $(SAN) && QV_FUZZ_SECONDS=$${QV_FUZZ_SECONDS:-600} ctest -L fuzz --output-on-failure -j $(JOBS) --timeout $$(( $${QV_FUZZ_SECONDS:-600} + 300 ))

bench: build
	@tools/install-packages tools/packages-build.txt tools/packages-test.txt tools/packages-bench.txt
	cmake --build $(BUILD) --target run_bench

clean:
	rm -rf $(BUILD) $(SAN)
